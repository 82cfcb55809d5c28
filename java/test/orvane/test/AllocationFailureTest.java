package orvane.test;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import java.lang.ref.WeakReference;
import java.util.List;

/**
 * Makes the library's N-th allocation inside nativeStart (and nativeCancel) fail, for every N
 * until the call no longer allocates that much. Whatever fails, no exception may reach Java, a
 * request that was registered must end "unavailable", one that was not must leave nothing
 * behind, and every object must be released.
 */
public final class AllocationFailureTest {
  private static final String CANCEL_ID = "oom-cancel-with-a-long-identifier";
  private static final String REGISTERED_ID = "oom-after-registering-with-a-long-identifier";
  private static final String SCRIPT = "tag=oom;cached=fix:1,2,3,133485408000000000";

  private AllocationFailureTest() {}

  public static void main(String[] args) throws Exception {
    int silent = 0;
    int unavailable = 0;
    int normal = 0;
    for (int failAt = 0; normal == 0; failAt++) {
      if (failAt > 1000) {
        throw new AssertionError("nativeStart never got through");
      }
      WeakReference<JniNativeLocationBackend> weak = startFailing(failAt);
      check(ScriptedService.awaitQuiescent(10_000), failAt, "request not released");
      JniNativeLocationBackend backend = weak.get();
      List<JniNativeLocationBackend.Event> events = backend == null ? List.of() : backend.events();
      backend = null;
      String outcome = describe(events);
      switch (outcome) {
        case "" -> silent++;
        case "unavailable" -> unavailable++;
        case "cached,fresh,timeout" -> normal++;
        default -> throw new AssertionError("allocation " + failAt + ": unexpected " + events);
      }
      assertCollectable(weak, failAt);
    }
    System.out.printf(
        "nativeStart: %d silent, %d unavailable, then through%n", silent, unavailable);
    check(silent > 0 && unavailable > 0, -1, "both failure regions must have been reached");

    // A start that fails once its request is registered (every allocation
    // after the apartment set-up fails) ends "unavailable", once.
    JniNativeLocationBackend registered = new JniNativeLocationBackend();
    ScriptedService.use("tag=oom-registered;apartment.then=fail-allocations");
    try {
      registered.nativeStart(REGISTERED_ID, 5_000);
    } finally {
      ScriptedService.failAllocationsAfter(-1);
      ScriptedService.use(null);
    }
    check(ScriptedService.awaitQuiescent(10_000), -1, "failed registered start not released");
    check(
        describe(registered.events()).equals("unavailable"),
        -1,
        "a start that failed after registering ended " + registered.events());

    // A cancel that cannot copy its identifier is dropped; the request runs on.
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    ScriptedService.use("tag=oom-cancel;fresh.when=gate:oom-cancel");
    backend.nativeStart(CANCEL_ID, 5_000);
    check(ScriptedService.awaitEvent("oom-cancel.fresh.waiting", 1, 10_000), -1, "no fresh wait");
    ScriptedService.failAllocationsAfter(0);
    try {
      backend.nativeCancel(CANCEL_ID);
    } finally {
      ScriptedService.failAllocationsAfter(-1);
    }
    ScriptedService.openGate("oom-cancel");
    check(ScriptedService.awaitQuiescent(10_000), -1, "request not released after cancel");
    check(describe(backend.events()).equals("cached,fresh,timeout"), -1, "cancel was not dropped");
    System.out.println("1 passed, 0 failed");
  }

  private static WeakReference<JniNativeLocationBackend> startFailing(int failAt) {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    ScriptedService.use(SCRIPT);
    ScriptedService.failAllocationsAfter(failAt);
    try {
      backend.nativeStart("oom-request-with-a-long-identifier-" + failAt, 5_000);
    } finally {
      ScriptedService.failAllocationsAfter(-1);
    }
    // Strongly held until the caller has looked at its events.
    KEEP.set(backend);
    return new WeakReference<>(backend);
  }

  private static final ThreadLocal<JniNativeLocationBackend> KEEP = new ThreadLocal<>();

  private static String describe(List<JniNativeLocationBackend.Event> events) {
    StringBuilder words = new StringBuilder();
    for (JniNativeLocationBackend.Event event : events) {
      words.append(words.length() == 0 ? "" : ",").append(event.word);
    }
    return words.toString();
  }

  private static void assertCollectable(WeakReference<JniNativeLocationBackend> weak, int failAt)
      throws InterruptedException {
    KEEP.remove();
    for (int i = 0; i < 50 && weak.get() != null; i++) {
      System.gc();
      Thread.sleep(10);
    }
    check(weak.get() == null, failAt, "the Java object is still referenced");
  }

  private static void check(boolean condition, int failAt, String message) {
    if (!condition) {
      throw new AssertionError("allocation " + failAt + ": " + message);
    }
  }
}
