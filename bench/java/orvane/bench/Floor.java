package orvane.bench;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;

/** The floors the library is measured against, and the native heap in use. */
final class Floor {
  static {
    System.loadLibrary("orvane_bench_floor");
  }

  private Floor() {}

  /** The JNI work of a start (identifier bytes, global reference) and one thread hand-off. */
  static native void start(JniNativeLocationBackend target, String id, long timeoutMs);

  /** A start whose worker then delivers "cached", "fresh" and "timeout" with the mandated calls. */
  static native void request(JniNativeLocationBackend target, String id, long timeoutMs);

  /** Waits until the floor's workers have finished all they were handed. */
  static native void awaitDrained();

  /** Keeps the identifier and a global reference in a map, the least a live request holds. */
  static native void hold(JniNativeLocationBackend target, String id);

  static native void releaseHeld();

  /** Bytes of native heap in use. */
  static native long heapInUse();

  /** Returns free heap pages to the system. */
  static native void trimHeap();
}
