package orvane.test;

import static orvane.test.Fixture.awaitComplete;
import static orvane.test.Fixture.awaitEvent;
import static orvane.test.Fixture.expectWords;
import static orvane.test.Fixture.queries;
import static orvane.test.Fixture.start;
import static orvane.test.Suite.check;
import static orvane.test.Suite.equal;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend.Event;
import java.util.Arrays;
import java.util.List;

/**
 * The starting thread's apartment: which set-up results start a request; how the permission
 * answer comes back into a single-threaded context that the thread's own code made only when
 * the thread pumps; and how it goes to the pool when the library made that context.
 */
public final class Apartments {
  private Apartments() {}

  static final List<String> STARTING = List.of("S_OK", "S_FALSE", "RPC_E_CHANGED_MODE");
  static final List<String> FAILING = List.of("E_FAIL", "E_OUTOFMEMORY", "800401F0", "E_ACCESSDENIED");

  public static void main(String[] args) {
    Suite suite = new Suite("apartments").afterEach(Fixture::settle);
    for (String result : STARTING) {
      suite.test("set-up " + result + " starts the request", () -> starts(result));
    }
    for (String result : FAILING) {
      suite.test("set-up " + result + " ends unavailable in nativeStart", () -> fails(result));
    }
    suite.test("single-threaded: refusal arrives when the thread pumps", () -> pumped("Denied"));
    suite.test("single-threaded: grant goes on when the thread pumps", () -> pumped("Allowed"));
    suite.test("single-threaded: cancelled while asking", Apartments::pumpedCancelled);
    suite.test("single-threaded: failing context call", Apartments::failingInvoke);
    suite.test("single-threaded: answer already there", Apartments::answerAlreadyThere);
    suite.test("single-threaded: two requests, each through the pump", Apartments::pumpedTwice);
    for (String next : List.of("Denied", "Allowed")) {
      suite.test("single-threaded: a late refusal pumped inside a start, then " + next,
          () -> pumpedInsideStart(next));
    }
    suite.test("single-threaded, then left: the next grant goes on without a pump",
        Apartments::leftThenStarted);
    suite.test("made by the library: grant goes on without a pump", () -> libraryMade("Allowed"));
    suite.test("made by the library: refusal arrives without a pump", () -> libraryMade("Denied"));
    suite.test("made by the library: cancelled while asking", Apartments::libraryMadeCancelled);
    suite.exit();
  }

  static void starts(String result) throws Exception {
    String tag = "start" + result;
    JniNativeLocationBackend backend = start("tag=" + tag + ";apartment=" + result, tag);
    equal("timeout", awaitComplete(backend).word, "status");
    expectWords("cached fresh timeout", backend, "request");
  }

  // If the task were started, its permission request would be waiting for ever.
  static void fails(String result) throws Exception {
    String tag = "fail" + result;
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    start(backend, "tag=" + tag + ";apartment=" + result + ";access.when=never", tag, 10_000);
    List<Event> events = backend.events();
    equal("unavailable", Fixture.words(events), "callbacks before nativeStart returned");
    check(events.get(0).thread == Thread.currentThread(), "completion on %s", events.get(0).thread);
    long[] live = ScriptedService.liveCounts();
    check(live[4] == 0, "registry entries left: live %s", Arrays.toString(live));
    equal(0, ScriptedService.eventCount(tag + ".access.waiting"), "permission requests");
  }

  // Each case runs on a thread of its own: a thread keeps its context for life.
  static void pumped(String answer) throws Exception {
    Fixture.onNewThread(
        "sta-" + answer,
        () -> {
          Thread self = Thread.currentThread();
          ScriptedService.enterSingleThreaded();
          String tag = "sta" + answer;
          JniNativeLocationBackend backend =
              start("tag=" + tag + ";access=" + answer + ";access.when=gate:" + tag, tag);
          awaitEvent(tag + ".access.waiting");
          ScriptedService.openGate(tag);
          awaitEvent(tag + ".access.finished");
          check(backend.next(Fixture.ABSENCE_MS) == null, "callback before pumping: %s",
              backend.events());
          equal(0, queries(tag).size(), "query arguments before pumping");
          equal(1, ScriptedService.pump(Fixture.WAIT_MS), "context calls run by the pump");
          if (answer.equals("Denied")) {
            List<Event> events = backend.events();
            equal("denied", Fixture.words(events), "callbacks when the pump returned");
            check(events.get(0).thread == self, "refusal on %s, not on the pumping thread",
                events.get(0).thread);
          } else {
            Event complete = awaitComplete(backend);
            equal("timeout", complete.word, "status");
            check(complete.thread != self, "queries ran on the single-threaded thread");
            expectWords("cached fresh timeout", backend, "request");
          }
        });
  }

  // One late answer after the other on a thread that keeps its own context: each comes back
  // through it.
  static void pumpedTwice() throws Exception {
    Fixture.onNewThread(
        "sta-twice",
        () -> {
          ScriptedService.enterSingleThreaded();
          for (int round = 1; round <= 2; ++round) {
            String tag = "sta2r" + round;
            JniNativeLocationBackend backend =
                start("tag=" + tag + ";access.when=gate:" + tag, tag);
            awaitEvent(tag + ".access.waiting");
            ScriptedService.openGate(tag);
            awaitEvent(tag + ".access.finished");
            equal(1, ScriptedService.pump(Fixture.WAIT_MS), "round " + round + ": context calls");
            equal("timeout", awaitComplete(backend).word, "round " + round + ": status");
          }
        });
  }

  // The thread's own code leaves its context after a first request and never pumps again. The
  // library must not have kept that context alive: the second start makes one of its own, and
  // the late grant goes on through the pool.
  static void leftThenStarted() throws Exception {
    Fixture.onNewThread(
        "sta-left",
        () -> {
          Thread self = Thread.currentThread();
          ScriptedService.enterSingleThreaded();
          JniNativeLocationBackend first = start("tag=staleft1;access=Denied", "staleft1");
          equal("denied", Fixture.words(first.events()), "first request");
          ScriptedService.leaveSingleThreaded();
          JniNativeLocationBackend second =
              start("tag=staleft2;access.when=gate:staleft2", "staleft2");
          awaitEvent("staleft2.access.waiting");
          ScriptedService.openGate("staleft2");
          Event complete = awaitComplete(second);
          equal("timeout", complete.word, "status");
          check(complete.thread != self, "completion on the start thread");
          expectWords("cached fresh timeout", second, "second request");
          equal(0, ScriptedService.pump(0), "context calls queued for the start thread");
        });
  }

  // A late refusal comes back through the thread's context while the thread is inside the
  // start of another request, whose permission request pumps it as COM does in an outgoing call.
  // Both completions throw: the nested one's exception is reported as uncaught, and nativeStart
  // throws only its own request's (refused at once) or nothing (granted).
  static void pumpedInsideStart(String next) throws Exception {
    Fixture.onNewThread(
        "sta-nested-" + next,
        () -> {
          Thread self = Thread.currentThread();
          ScriptedService.enterSingleThreaded();
          String tag = "nest" + next;
          JniNativeLocationBackend earlier = new JniNativeLocationBackend();
          earlier.setHook(
              (b, event) -> {
                if (event.isComplete()) {
                  throw new IllegalStateException("thrown on purpose by a nested completion");
                }
              });
          String earlierScript = "tag=" + tag + "1;access=Denied;access.when=gate:" + tag;
          start(earlier, earlierScript, tag + "1", 10_000);
          awaitEvent(tag + "1.access.waiting");
          ScriptedService.openGate(tag);

          JniNativeLocationBackend second = new JniNativeLocationBackend();
          IllegalArgumentException own =
              new IllegalArgumentException("thrown on purpose by its own completion");
          second.setHook(
              (b, event) -> {
                if (event.isComplete()) {
                  throw own;
                }
              });
          Throwable caught = null;
          try {
            start(second, "tag=" + tag + "2;access.pump=on;access=" + next, tag + "2", 10_000);
          } catch (Throwable t) {
            caught = t;
          }
          List<Event> nested = earlier.events();
          equal("denied", Fixture.words(nested), "earlier request when nativeStart returned");
          check(nested.get(0).thread == self, "nested refusal on %s", nested.get(0).thread);
          if (next.equals("Denied")) {
            check(caught == own, "nativeStart threw %s, not its own request's exception", caught);
            List<Event> events = second.events();
            equal("denied", Fixture.words(events), "second request");
            check(nested.get(0).nanos < events.get(0).nanos, "the refusal was not nested");
          } else {
            check(caught == null, "nativeStart threw %s", caught);
            equal("timeout", awaitComplete(second).word, "second request's status");
          }
          equal(0, ScriptedService.pump(0), "context calls left for the pump");
        });
  }

  static void pumpedCancelled() throws Exception {
    Fixture.onNewThread(
        "sta-cancel",
        () -> {
          ScriptedService.enterSingleThreaded();
          JniNativeLocationBackend backend = start("tag=stac;access.when=gate:stac", "stac");
          awaitEvent("stac.access.waiting");
          backend.nativeCancel("stac");
          ScriptedService.openGate("stac");
          awaitEvent("stac.access.finished");
          equal(1, ScriptedService.pump(Fixture.WAIT_MS), "context calls run by the pump");
          Fixture.assertQuiescent();
          expectWords("", backend, "cancelled request");
          equal(0, queries("stac").size(), "query arguments");
        });
  }

  // The context call fails: the task goes on on the thread that made the call and ends
  // "unavailable" without waiting for the pump.
  static void failingInvoke() throws Exception {
    Fixture.onNewThread(
        "sta-invoke",
        () -> {
          Thread self = Thread.currentThread();
          ScriptedService.enterSingleThreaded();
          JniNativeLocationBackend backend =
              start("tag=stai;invoke=E_NOTIMPL;access.when=gate:stai", "stai");
          awaitEvent("stai.access.waiting");
          ScriptedService.openGate("stai");
          Event complete = awaitComplete(backend);
          equal("unavailable", complete.word, "status");
          check(complete.thread != self, "completion on the single-threaded thread");
          equal(0, ScriptedService.pump(0), "context calls left for the pump");
          equal(0, queries("stai").size(), "query arguments");
        });
  }

  static void answerAlreadyThere() throws Exception {
    Fixture.onNewThread(
        "sta-now",
        () -> {
          Thread self = Thread.currentThread();
          ScriptedService.enterSingleThreaded();
          JniNativeLocationBackend backend = start("access=Denied", "stanow");
          List<Event> events = backend.events();
          equal("denied", Fixture.words(events), "callbacks before nativeStart returned");
          check(events.get(0).thread == self, "refusal on %s", events.get(0).thread);
          equal(0, ScriptedService.pump(0), "context calls left for the pump");
        });
  }

  // The thread never pumps, as an ordinary Java thread does not. Its second start finds the
  // apartment there already (set-up answers S_FALSE) and must still be treated as the
  // library's.
  static void libraryMade(String answer) throws Exception {
    Fixture.onNewThread(
        "lib-sta-" + answer,
        () -> {
          Thread self = Thread.currentThread();
          for (int round = 1; round <= 2; ++round) {
            String tag = "lib" + answer + round;
            JniNativeLocationBackend backend =
                start("tag=" + tag + ";access=" + answer + ";access.when=gate:" + tag, tag);
            awaitEvent(tag + ".access.waiting");
            ScriptedService.openGate(tag);
            Event complete = awaitComplete(backend);
            check(complete.thread != self, "round %d: completion on the start thread", round);
            expectWords(answer.equals("Denied") ? "denied" : "cached fresh timeout", backend,
                "round " + round);
          }
          equal(0, ScriptedService.pump(0), "context calls queued for the start thread");
        });
  }

  static void libraryMadeCancelled() throws Exception {
    Fixture.onNewThread(
        "lib-sta-cancel",
        () -> {
          JniNativeLocationBackend backend = start("tag=libc;access.when=gate:libc", "libc");
          awaitEvent("libc.access.waiting");
          backend.nativeCancel("libc");
          ScriptedService.openGate("libc");
          awaitEvent("libc.access.finished");
          Fixture.assertQuiescent();
          expectWords("", backend, "cancelled request");
          equal(0, queries("libc").size(), "query arguments");
        });
  }
}
