package orvane.bench;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * One first request in a fresh VM: nativeStart to the first candidate, in microseconds, printed as
 * "first_us N"; the request is then cancelled. Run sandboxed, the library reaches GeoClue through
 * the desktop portal.
 */
public final class PortalFirst {
  private static final long WAIT_MS = 30_000;

  private PortalFirst() {}

  public static void main(String[] args) throws Exception {
    System.loadLibrary("orvane_location");
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    CountDownLatch first = new CountDownLatch(1);
    long[] at = new long[1];
    backend.setHook(
        (ignored, event) -> {
          if (!event.isComplete() && first.getCount() == 1) {
            at[0] = event.nanos;
            first.countDown();
          }
        });
    long started = System.nanoTime();
    backend.nativeStart("first", 10_000);
    if (!first.await(WAIT_MS, TimeUnit.MILLISECONDS)) {
      System.out.println("no candidate: " + backend.events());
      System.exit(1);
    }
    backend.nativeCancel("first");
    System.out.printf("first_us %d%n", (at[0] - started) / 1000);
  }
}
