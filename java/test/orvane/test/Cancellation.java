package orvane.test;

import static orvane.test.Fixture.awaitComplete;
import static orvane.test.Fixture.awaitEvent;
import static orvane.test.Fixture.expectWords;
import static orvane.test.Fixture.queries;
import static orvane.test.Fixture.start;
import static orvane.test.Suite.check;
import static orvane.test.Suite.equal;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * nativeCancel in each state of a running task, reached with gates; the registry under reused
 * identifiers; and the calls that must do nothing.
 */
public final class Cancellation {
  private Cancellation() {}

  public static void main(String[] args) {
    Suite suite = new Suite("cancellation").afterEach(Fixture::settle);
    suite.test("while asking permission, then refused", () -> askingPermission("Denied"));
    suite.test("while asking permission, then granted", () -> askingPermission("Allowed"));
    suite.test("after the move to the pool, before the cached query", Cancellation::beforeCached);
    suite.test("while waiting for the cached query", Cancellation::waitingCached);
    suite.test("after the cached wait, before the fresh query", Cancellation::betweenQueries);
    suite.test("while waiting for the fresh query", Cancellation::waitingFresh);
    suite.test("the fresh query answered by its cancellation", Cancellation::answeredByTheCancel);
    suite.test("after the fresh wait", Cancellation::afterFresh);
    suite.test("nativeStart returns before any fix", Cancellation::startReturnsFirst);
    suite.test("cancel twice", Cancellation::cancelTwice);
    suite.test("cancel unknown and finished identifiers", Cancellation::cancelUnknown);
    suite.test("second request under an identifier replaces the first", Cancellation::replaced);
    suite.test("first request's completion leaves the second cancellable",
        Cancellation::secondStaysCancellable);
    suite.test("new request under the identifier inside onNativeComplete",
        Cancellation::restartInsideCompletion);
    suite.test("null identifier", Cancellation::nullIdentifier);
    suite.exit();
  }

  // Nothing happens until the answer; then the task ends silently either way, before any query.
  static void askingPermission(String answer) throws Exception {
    String tag = "ask" + answer;
    JniNativeLocationBackend backend =
        start("tag=" + tag + ";access=" + answer + ";access.when=gate:" + tag, tag);
    awaitEvent(tag + ".access.waiting");
    backend.nativeCancel(tag);
    equal(1, ScriptedService.liveCounts()[4], "registry entries while asking");
    ScriptedService.openGate(tag);
    Fixture.assertQuiescent();
    expectWords("", backend, "cancelled while asking");
    equal(0, queries(tag).size(), "query arguments recorded");
  }

  // Only the action is cancelled: both queries still run to their own ends, each waited for,
  // and everything they yield is kept from Java.
  static void beforeCached() throws Exception {
    JniNativeLocationBackend backend =
        start("tag=pre;status.gate=pre;cached.when=gate:preC;fresh.when=gate:preF", "pre");
    awaitEvent("pre.status.waiting");
    backend.nativeCancel("pre");
    ScriptedService.openGate("pre");
    awaitEvent("pre.cached.waiting");
    ScriptedService.openGate("preC");
    awaitEvent("pre.fresh.waiting");
    ScriptedService.openGate("preF");
    Fixture.assertQuiescent();
    expectWords("", backend, "cancelled before the cached query");
    equal(4, queries("pre").size(), "query arguments recorded (both queries)");
  }

  static void waitingCached() throws Exception {
    JniNativeLocationBackend backend = start("tag=wc;cached.when=never", "wc");
    awaitEvent("wc.cached.waiting");
    backend.nativeCancel("wc");
    Fixture.assertQuiescent();
    expectWords("", backend, "cancelled in the cached wait");
    equal(2, queries("wc").size(), "query arguments recorded (no fresh query)");
  }

  // Cancelled from inside the cached candidate: that delivery is the one under way; the fresh
  // query is still made and waited for, its fix and the status kept from Java.
  static void betweenQueries() throws Exception {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    backend.setHook(
        (b, event) -> {
          if (event.word.equals("cached")) {
            b.nativeCancel("bq");
          }
        });
    start(backend, "tag=bq;fresh.when=gate:bq", "bq", 10_000);
    awaitEvent("bq.fresh.waiting");
    ScriptedService.openGate("bq");
    Fixture.assertQuiescent();
    expectWords("cached", backend, "cancelled between the queries");
    equal(4, queries("bq").size(), "query arguments recorded (both queries)");
  }

  static void waitingFresh() throws Exception {
    JniNativeLocationBackend backend = start("tag=wf;fresh.when=never", "wf");
    awaitEvent("wf.fresh.waiting");
    backend.nativeCancel("wf");
    Fixture.assertQuiescent();
    expectWords("cached", backend, "cancelled in the fresh wait");
  }

  // The fresh query's Cancel completes it with a fix and holds nativeCancel while that fix's
  // delivery may begin: the request is marked cancelled before its queries are, so the
  // delivery finds it cancelled and the fix never reaches Java.
  static void answeredByTheCancel() throws Exception {
    JniNativeLocationBackend backend = start("tag=ac;fresh.when=never;fresh.cancel=fix", "ac");
    awaitEvent("ac.fresh.waiting");
    backend.nativeCancel("ac");
    Fixture.assertQuiescent();
    expectWords("cached", backend, "a fix that answered the cancel");
  }

  // Cancelled inside the fresh candidate: "timeout" is kept from Java.
  static void afterFresh() throws Exception {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    backend.setHook(
        (b, event) -> {
          if (event.word.equals("fresh")) {
            b.nativeCancel("af");
          }
        });
    start(backend, "tag=af", "af", 10_000);
    Fixture.assertQuiescent();
    expectWords("cached fresh", backend, "cancelled after the fresh wait");
  }

  static void startReturnsFirst() throws Exception {
    JniNativeLocationBackend backend = start("tag=first;cached.when=gate:first", "first");
    expectWords("", backend, "callbacks when nativeStart returned");
    awaitEvent("first.cached.waiting");
    ScriptedService.openGate("first");
    equal("timeout", awaitComplete(backend).word, "status");
  }

  static void cancelTwice() throws Exception {
    JniNativeLocationBackend backend = start("tag=twice;access.when=gate:twice", "twice");
    awaitEvent("twice.access.waiting");
    backend.nativeCancel("twice");
    backend.nativeCancel("twice");
    ScriptedService.openGate("twice");
    Fixture.assertQuiescent();
    expectWords("", backend, "cancelled twice");
    // Twice in the cached wait: the second finds the request or nothing, and changes nothing.
    JniNativeLocationBackend again = start("tag=twice2;cached.when=never", "twice2");
    awaitEvent("twice2.cached.waiting");
    again.nativeCancel("twice2");
    again.nativeCancel("twice2");
    Fixture.assertQuiescent();
    expectWords("", again, "cancelled twice in the cached wait");
  }

  static void cancelUnknown() throws Exception {
    JniNativeLocationBackend live = start("tag=live;fresh.when=gate:live", "live");
    awaitEvent("live.fresh.waiting");
    live.nativeCancel("never-started");
    live.nativeCancel("LIVE");
    live.nativeCancel("live ");
    JniNativeLocationBackend done = start("access=Denied", "done");
    expectWords("denied", done, "finished request");
    done.nativeCancel("done");
    ScriptedService.openGate("live");
    equal("timeout", awaitComplete(live).word, "status of the request cancels did not name");
    Fixture.assertQuiescent();
    expectWords("denied", done, "finished request after its cancel");
  }

  // The registry finds the second; the first runs on and reports to its own object.
  static void replaced() throws Exception {
    JniNativeLocationBackend first = start("tag=r1;fresh.when=gate:r1", "same");
    awaitEvent("r1.fresh.waiting");
    JniNativeLocationBackend second = start("tag=r2;fresh.when=never", "same");
    awaitEvent("r2.fresh.waiting");
    first.nativeCancel("same");
    ScriptedService.openGate("r1");
    equal("timeout", awaitComplete(first).word, "status of the first request");
    Fixture.assertQuiescent();
    expectWords("cached fresh timeout", first, "first request");
    expectWords("cached", second, "second request, cancelled");
  }

  // The first request's completion must not erase the entry that now holds the second.
  static void secondStaysCancellable() throws Exception {
    JniNativeLocationBackend first = start("tag=s1;fresh.when=gate:s1", "same");
    awaitEvent("s1.fresh.waiting");
    JniNativeLocationBackend second = start("tag=s2;fresh.when=never", "same");
    awaitEvent("s2.fresh.waiting");
    ScriptedService.openGate("s1");
    equal("timeout", awaitComplete(first).word, "status of the first request");
    equal(1, ScriptedService.liveCounts()[4], "registry entries after the first completed");
    second.nativeCancel("same");
    Fixture.assertQuiescent();
    expectWords("cached", second, "second request, cancelled");
  }

  // Inside onNativeComplete the request has left the registry: a cancel there finds nothing,
  // a start there registers a new request, and the old one's release leaves it in place.
  static void restartInsideCompletion() throws Exception {
    JniNativeLocationBackend second = new JniNativeLocationBackend();
    AtomicBoolean restarted = new AtomicBoolean();
    JniNativeLocationBackend first = new JniNativeLocationBackend();
    first.setHook(
        (b, event) -> {
          if (event.isComplete() && !restarted.getAndSet(true)) {
            b.nativeCancel("again");
            start(second, "tag=again2;fresh.when=never", "again", 10_000);
          }
        });
    start(first, "tag=again1", "again", 10_000);
    equal("timeout", awaitComplete(first).word, "status of the first request");
    awaitEvent("again2.fresh.waiting");
    equal(1, ScriptedService.liveCounts()[4], "registry entries");
    second.nativeCancel("again");
    Fixture.assertQuiescent();
    expectWords("cached fresh timeout", first, "first request");
    expectWords("cached", second, "request started inside the completion");
  }

  static void nullIdentifier() throws Exception {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    start(backend, "access=Denied", null, 10_000);
    backend.nativeCancel(null);
    long[] live = ScriptedService.liveCounts();
    check(live[0] == 0 && live[4] == 0, "a request was made: live %s", java.util.Arrays.toString(live));
    check(backend.next(Fixture.ABSENCE_MS) == null, "callback for a null identifier: %s",
        backend.events());
  }
}
