package orvane.test;

import static orvane.test.Fixture.awaitComplete;
import static orvane.test.Fixture.awaitEvent;
import static orvane.test.Fixture.start;
import static orvane.test.Suite.check;
import static orvane.test.Suite.equal;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend.Event;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * Threads the library attaches to the VM are daemons and leave the VM when they end. The last
 * check is the program's own end: main returns while attached library threads are still alive
 * (one idle in the pool, one blocked in a query), and the VM must exit by itself; the test's
 * external time limit is shorter than the pool's idle timeout, so a non-daemon thread would
 * make it fail.
 */
public final class DaemonExit {
  private DaemonExit() {}

  static final int BLOCKED = 4;

  public static void main(String[] args) {
    Suite suite = new Suite("daemon-exit");
    suite.test("ended library threads leave the VM", DaemonExit::endedThreadsLeave);
    suite.test("live library threads are daemons", DaemonExit::liveThreadsAreDaemons);
    if (suite.finish() != 0) {
      System.exit(1);
    }
    System.out.println("main returns with attached library threads alive");
  }

  static void endedThreadsLeave() throws Exception {
    try {
      ScriptedService.setPoolIdleTimeout(50);
      // Several requests waiting at once, so several pool threads attach.
      List<JniNativeLocationBackend> backends = new ArrayList<>();
      for (int i = 0; i < BLOCKED; i++) {
        backends.add(start("tag=ended;fresh.when=gate:ended", "ended" + i));
      }
      awaitEvent("ended.fresh.waiting", BLOCKED);
      ScriptedService.openGate("ended");
      // And a refusal that arrives on a service thread of its own: it is delivered there
      // only to a start thread in the multithreaded apartment.
      JniNativeLocationBackend service = new JniNativeLocationBackend();
      Fixture.onNewThread(
          "mta-start",
          () ->
              Fixture.start(service, "tag=svc;apartment=RPC_E_CHANGED_MODE;access=Denied;"
                  + "access.when=gate:svc", "ended-service", 10_000));
      backends.add(service);
      awaitEvent("svc.access.waiting");
      ScriptedService.openGate("svc");
      Set<Thread> library = new HashSet<>();
      for (JniNativeLocationBackend backend : backends) {
        awaitComplete(backend);
        for (Event event : backend.events()) {
          check(event.thread != Thread.currentThread(), "%s on the test thread", event);
          check(event.thread.isDaemon(), "%s on non-daemon thread %s", event, event.thread);
          library.add(event.thread);
        }
      }
      check(library.size() > BLOCKED, "only %d library threads called back", library.size());
      Fixture.assertQuiescent();
      Fixture.awaitCondition(() -> ScriptedService.poolStats(false)[0] == 0, "pool threads ended");
      Fixture.awaitCondition(
          () -> library.stream().noneMatch(Thread::isAlive), "library threads detached");
      Set<Thread> listed = Thread.getAllStackTraces().keySet();
      for (Thread thread : library) {
        check(!listed.contains(thread), "the VM still lists ended thread %s", thread);
      }
    } finally {
      Fixture.settle();
    }
  }

  static void liveThreadsAreDaemons() throws Exception {
    // Longer than the test's time limit: only daemon threads let the VM exit in time.
    ScriptedService.setPoolIdleTimeout(600_000);
    JniNativeLocationBackend idle = start("", "idle");
    equal("timeout", awaitComplete(idle).word, "status");
    JniNativeLocationBackend blocked = start("tag=blocked;fresh.when=never", "blocked");
    awaitEvent("blocked.fresh.waiting");
    Set<Thread> listed = Thread.getAllStackTraces().keySet();
    for (Thread thread : List.of(idle.events().get(0).thread, blocked.events().get(0).thread)) {
      check(thread.isAlive() && listed.contains(thread), "library thread %s not alive", thread);
      check(thread.isDaemon(), "library thread %s is not a daemon", thread);
    }
  }
}
