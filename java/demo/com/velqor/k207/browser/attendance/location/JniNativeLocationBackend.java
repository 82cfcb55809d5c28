package com.velqor.k207.browser.attendance.location;

import java.util.concurrent.CountDownLatch;

/** The backend as an application uses it: prints each callback as it arrives. */
public class JniNativeLocationBackend {
  static {
    System.loadLibrary("orvane_location");
  }

  private final CountDownLatch completed = new CountDownLatch(1);
  private volatile String status;

  public native void nativeStart(String id, long timeoutMs);

  public native void nativeCancel(String id);

  protected void onNativeCandidate(
      String id, String source, double latitude, double longitude, double accuracy, long timeMs) {
    System.out.printf(
        "candidate %s %s latitude=%.7f longitude=%.7f accuracy=%.1f m time=%s%n",
        id, source, latitude, longitude, accuracy, java.time.Instant.ofEpochMilli(timeMs));
  }

  protected void onNativeComplete(String id, String status) {
    System.out.printf("complete %s %s%n", id, status);
    this.status = status;
    completed.countDown();
  }

  /** Waits for onNativeComplete; null if none came within waitMs. */
  public String awaitCompletion(long waitMs) throws InterruptedException {
    completed.await(waitMs, java.util.concurrent.TimeUnit.MILLISECONDS);
    return status;
  }
}
