package orvane.demo;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * Requests one location with the budget given in milliseconds and prints the callbacks.
 *
 * <p>Arguments: [budget-ms [mode]], where mode is one of
 *
 * <ul>
 *   <li>main: the request starts on the main thread (the default);
 *   <li>ending-thread: it starts on a thread that ends as soon as nativeStart returns;
 *   <li>cancel: it is cancelled if it has not completed three seconds after the start;
 *   <li>burst: 15 seconds to take a heap snapshot, 200 requests at once, then a minute of
 *       idleness, with the VM's thread count.
 * </ul>
 */
public final class LocateOnce {
  private LocateOnce() {}

  static final int BURST = 200;
  static final long IDLE_MS = 60_000;
  static final long SNAPSHOT_MS = 15_000;

  public static void main(String[] args) throws InterruptedException {
    long budgetMs = args.length > 0 ? Long.parseLong(args[0]) : 10_000;
    String mode = args.length > 1 ? args[1] : "main";
    System.out.printf("start demo budget=%d ms mode=%s%n", budgetMs, mode);
    // The library answers within the budget, plus the location service's permission answer
    // (bounded at ten seconds on Linux) and the one-second cached query.
    long waitMs = Math.max(0, Math.min(budgetMs, Long.MAX_VALUE - 15_000)) + 15_000;
    switch (mode) {
      case "main" -> once(budgetMs, waitMs, false);
      case "ending-thread" -> once(budgetMs, waitMs, true);
      case "cancel" -> cancel(budgetMs, waitMs);
      case "burst" -> burst(budgetMs, waitMs);
      default -> {
        System.out.println("unknown mode " + mode + ": main, ending-thread, cancel or burst");
        System.exit(2);
      }
    }
    // Returning is enough: the library's threads never keep the VM alive.
  }

  static void once(long budgetMs, long waitMs, boolean onEndingThread) throws InterruptedException {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    if (onEndingThread) {
      Thread starter = new Thread(() -> backend.nativeStart("demo", budgetMs), "ending-starter");
      starter.start();
      starter.join();
    } else {
      backend.nativeStart("demo", budgetMs);
    }
    if (backend.awaitCompletion(waitMs) == null) {
      System.out.println("no completion within the budget; cancelling");
      backend.nativeCancel("demo");
      System.exit(2);
    }
  }

  static void cancel(long budgetMs, long waitMs) throws InterruptedException {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    backend.nativeStart("demo", budgetMs);
    if (backend.awaitCompletion(3_000) != null) {
      System.out.println("completed before the cancel");
      return;
    }
    backend.nativeCancel("demo");
    System.out.println("cancelled");
    if (backend.awaitCompletion(waitMs) != null) {
      System.out.println("a completion arrived after the cancel");
      System.exit(2);
    }
    System.out.println("no completion after the cancel, as expected");
  }

  static void burst(long budgetMs, long waitMs) throws InterruptedException {
    System.out.printf("pid %d: the burst starts in %d s%n", ProcessHandle.current().pid(),
        SNAPSHOT_MS / 1000);
    Thread.sleep(SNAPSHOT_MS);
    System.out.printf("threads before: %d%n", Thread.getAllStackTraces().size());
    List<JniNativeLocationBackend> backends = new ArrayList<>();
    for (int i = 0; i < BURST; i++) {
      JniNativeLocationBackend backend = new JniNativeLocationBackend();
      backend.nativeStart("burst-" + i, budgetMs);
      backends.add(backend);
    }
    Map<String, Integer> statuses = new TreeMap<>();
    for (JniNativeLocationBackend backend : backends) {
      String status = backend.awaitCompletion(waitMs);
      statuses.merge(status == null ? "(none)" : status, 1, Integer::sum);
    }
    System.out.printf("statuses: %s%n", statuses);
    System.out.printf("threads after the burst: %d%n", Thread.getAllStackTraces().size());
    System.out.printf("idle for %d s (list threads now with jcmd %d Thread.print)%n",
        IDLE_MS / 1000, ProcessHandle.current().pid());
    Thread.sleep(IDLE_MS);
    System.out.printf("threads after idling: %d%n", Thread.getAllStackTraces().size());
  }
}
