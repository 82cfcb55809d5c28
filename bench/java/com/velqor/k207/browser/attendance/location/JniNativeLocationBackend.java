package com.velqor.k207.browser.attendance.location;

/**
 * Bench version of the backend: every callback goes straight to a listener, so that the figures
 * carry no recording cost of their own.
 */
public class JniNativeLocationBackend {
  /** What a callback does; runs on the delivering thread. */
  public interface Listener {
    void onCandidate(JniNativeLocationBackend backend, String id, String source);

    void onComplete(JniNativeLocationBackend backend, String id, String status);
  }

  private final Listener listener;

  public JniNativeLocationBackend(Listener listener) {
    this.listener = listener;
  }

  public native void nativeStart(String id, long timeoutMs);

  public native void nativeCancel(String id);

  protected void onNativeCandidate(
      String id, String source, double latitude, double longitude, double accuracy, long timeMs) {
    listener.onCandidate(this, id, source);
  }

  protected void onNativeComplete(String id, String status) {
    listener.onComplete(this, id, status);
  }
}
