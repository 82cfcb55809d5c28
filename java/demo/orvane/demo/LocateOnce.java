package orvane.demo;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;

/** Requests one location with the budget given in milliseconds and prints the callbacks. */
public final class LocateOnce {
  private LocateOnce() {}

  public static void main(String[] args) throws InterruptedException {
    long budgetMs = args.length > 0 ? Long.parseLong(args[0]) : 10_000;
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    System.out.printf("start demo budget=%d ms%n", budgetMs);
    backend.nativeStart("demo", budgetMs);
    // The library answers within the budget, plus the location service's permission answer
    // (bounded at ten seconds on Linux) and the one-second cached query.
    String status = backend.awaitCompletion(Math.max(0, Math.min(budgetMs, Long.MAX_VALUE - 15_000)) + 15_000);
    if (status == null) {
      System.out.println("no completion within the budget; cancelling");
      backend.nativeCancel("demo");
      System.exit(2);
    }
    // Returning is enough: the library's threads never keep the VM alive.
  }
}
