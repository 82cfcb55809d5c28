package orvane.test;

import static orvane.test.Fixture.awaitComplete;
import static orvane.test.Fixture.awaitEvent;
import static orvane.test.Fixture.expectWords;
import static orvane.test.Fixture.start;
import static orvane.test.Suite.check;
import static orvane.test.Suite.equal;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend.Event;
import java.lang.ref.WeakReference;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * What reaches Java and how: identifiers and fix values unchanged, one completion however many
 * threads complete, and callbacks that throw.
 */
public final class Delivery {
  private Delivery() {}

  static final List<String> IDENTIFIERS =
      List.of(
          "",
          "plain-ascii_01",
          "Z\u00fcrich \u00df caf\u00e9",
          "\u65e5\u672c\u8a9e\u306e\u8b58\u5225\u5b50",
          "outside the BMP \uD83D\uDE00 \uD834\uDD1E",
          "embedded\u0000zero",
          "\u0000",
          "\u0000\uD83D\uDE00\u0000\u00e9",
          "x".repeat(4096) + "\uD83D\uDE00");

  // {latitude, longitude, accuracy, ticks since 1601, Unix ms truncated toward zero}
  static final Object[][] FIXES = {
    {47.3769, 8.5417, 12.5, 133_485_408_000_000_000L, 1_704_067_200_000L},
    {-90.0, -180.0, 0.0, 1L, -11_644_473_599_999L},
    {90.0, 180.0, 1e6, 116_444_736_000_009_999L, 0L},
    {-33.865, 151.2094, 3.75, 116_444_735_999_990_001L, 0L},
    {0.0, -0.0, Double.MIN_NORMAL, Long.MAX_VALUE, 910_692_730_085_477L},
  };

  public static void main(String[] args) {
    Suite suite = new Suite("delivery").afterEach(Fixture::settle);
    for (int i = 0; i < IDENTIFIERS.size(); i++) {
      String id = IDENTIFIERS.get(i);
      suite.test("identifier " + i + " comes back equal", () -> identifierRoundTrip(id));
      suite.test("identifier " + i + " finds its request to cancel", () -> identifierCancel(id));
    }
    suite.test("identifiers differing in case are two requests", Delivery::caseMatters);
    suite.test("fix values arrive unchanged", Delivery::fixValues);
    suite.test("many threads completing at once let one through", Delivery::concurrentCompletion);
    suite.test("a callback that throws on a library thread", Delivery::throwOnLibraryThread);
    suite.test("a completion that throws on a library thread", Delivery::completionThrows);
    suite.test("a callback that throws inside nativeStart", Delivery::throwInsideStart);
    suite.exit();
  }

  static void identifierRoundTrip(String id) throws Exception {
    JniNativeLocationBackend backend = start("", id);
    awaitComplete(backend);
    Fixture.assertQuiescent();
    expectWords("cached fresh timeout", backend, "request " + Suite.show(id));
    for (Event event : backend.events()) {
      equal(id, event.id, "identifier in " + event.word);
    }
  }

  // The fresh query never ends on its own: only a cancel that finds the request lets it finish.
  static void identifierCancel(String id) throws Exception {
    JniNativeLocationBackend backend = start("tag=cancel;fresh.when=never", id);
    awaitEvent("cancel.fresh.waiting");
    backend.nativeCancel(new String(id.toCharArray()));
    Fixture.assertQuiescent();
    expectWords("cached", backend, "cancelled request");
  }

  static void caseMatters() throws Exception {
    JniNativeLocationBackend upper = start("tag=upper;fresh.when=gate:upper", "Case");
    JniNativeLocationBackend lower = start("tag=lower;fresh.when=never", "case");
    awaitEvent("upper.fresh.waiting");
    awaitEvent("lower.fresh.waiting");
    upper.nativeCancel("case");
    ScriptedService.openGate("upper");
    equal("timeout", awaitComplete(upper).word, "status of \"Case\"");
    Fixture.assertQuiescent();
    expectWords("cached", lower, "\"case\", cancelled");
  }

  static void fixValues() throws Exception {
    for (int i = 0; i + 1 < FIXES.length; i++) {
      Object[] cached = FIXES[i];
      Object[] fresh = FIXES[i + 1];
      JniNativeLocationBackend backend =
          start("cached=" + fix(cached) + ";fresh=" + fix(fresh), "fix" + i);
      awaitComplete(backend);
      List<Event> events = backend.events();
      expectWords("cached fresh timeout", backend, "request with fixes " + i);
      expectFix(cached, events.get(0));
      expectFix(fresh, events.get(1));
    }
  }

  static String fix(Object[] values) {
    return "fix:" + values[0] + "," + values[1] + "," + values[2] + "," + values[3];
  }

  static void expectFix(Object[] values, Event event) {
    // Bit patterns, so -0.0 counts too.
    check(
        Double.doubleToRawLongBits(event.latitude) == Double.doubleToRawLongBits((Double) values[0])
            && Double.doubleToRawLongBits(event.longitude)
                == Double.doubleToRawLongBits((Double) values[1])
            && Double.doubleToRawLongBits(event.accuracy)
                == Double.doubleToRawLongBits((Double) values[2])
            && event.timestampMs == (Long) values[4],
        "%s: expected (%s, %s, %s, %d) from %d ticks",
        event, values[0], values[1], values[2], values[4], values[3]);
  }

  // Racing completions, then the task's own completion, then a new request under the same
  // identifier: exactly one status, and the later completion neither calls Java nor touches
  // the new request's registry entry. The completion let through stays inside Java until every
  // other racer has returned, so they all meet a completion in progress.
  static void concurrentCompletion() throws Exception {
    JniNativeLocationBackend first = new JniNativeLocationBackend();
    AtomicInteger overlapped = new AtomicInteger();
    AtomicInteger alone = new AtomicInteger();
    first.setHook(
        (b, event) -> {
          if (event.isComplete()) {
            (ScriptedService.awaitOtherRacers(5_000) ? overlapped : alone).incrementAndGet();
          }
        });
    start(first, "tag=race;fresh.when=gate:race", "race", 10_000);
    awaitEvent("race.fresh.waiting");
    check(ScriptedService.completeFromThreads("race", 32, "unavailable"), "request not registered");
    expectWords("cached unavailable", first, "after 32 racing completions");
    equal(1, overlapped.get(), "completions let through while the other racers returned");
    equal(0, alone.get(), "completions that met another inside Java");
    Event complete = first.events().get(1);
    check(complete.thread.isDaemon(), "completion on non-daemon %s", complete.thread);
    equal(0, ScriptedService.liveCounts()[4], "registry entries after completion");

    JniNativeLocationBackend second = start("tag=second;fresh.when=never", "race");
    awaitEvent("second.fresh.waiting");
    ScriptedService.openGate("race");
    awaitEvent("race.fresh.finished");
    // The first task ends with its own (second) completion; only the second request is left.
    Fixture.awaitCondition(() -> ScriptedService.liveCounts()[0] == 1, "one live request");
    equal(1, ScriptedService.liveCounts()[4], "registry entries");
    expectWords("cached unavailable", first, "first request after its task ended");
    second.nativeCancel("race");
    Fixture.assertQuiescent();
    expectWords("cached", second, "second request, cancelled");
  }

  static void throwOnLibraryThread() throws Exception {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    backend.setHook(
        (b, event) -> {
          if (event.word.equals("cached")) {
            throw new IllegalStateException("thrown on purpose by the cached candidate");
          }
        });
    start(backend, "", "throws-cached", 10_000);
    awaitComplete(backend);
    expectWords("cached fresh timeout", backend, "request whose first callback threw");
    List<Event> events = backend.events();
    for (Event event : events) {
      check(
          event.thread == events.get(0).thread,
          "%s on %s, not on the thread of the throwing callback %s",
          event, event.thread, events.get(0).thread);
    }
    check(events.get(0).thread != Thread.currentThread(), "callbacks came on the test thread");
  }

  static void completionThrows() throws Exception {
    WeakReference<JniNativeLocationBackend> released = startThrowingCompletion();
    Fixture.assertQuiescent();
    Fixture.awaitCollected(released, "backend whose completion threw");
    JniNativeLocationBackend after = start("", "after-throw");
    equal("timeout", awaitComplete(after).word, "status of the next request");
  }

  static WeakReference<JniNativeLocationBackend> startThrowingCompletion() throws Exception {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    backend.setHook(
        (b, event) -> {
          if (event.isComplete()) {
            throw new IllegalStateException("thrown on purpose by the completion");
          }
        });
    start(backend, "", "throws-complete", 10_000);
    equal("timeout", awaitComplete(backend).word, "status");
    return new WeakReference<>(backend);
  }

  // On the starting thread the exception belongs to the caller of nativeStart.
  static void throwInsideStart() throws Exception {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    IllegalStateException planted = new IllegalStateException("thrown on purpose inside nativeStart");
    backend.setHook(
        (b, event) -> {
          throw planted;
        });
    Throwable caught = null;
    try {
      start(backend, "access=Denied", "throws-inside", 10_000);
    } catch (IllegalStateException e) {
      caught = e;
    }
    check(caught == planted, "nativeStart should rethrow the callback's exception, got %s", caught);
    expectWords("denied", backend, "request denied inside nativeStart");
    // The VM is fine afterwards: a JNI call made with the exception pending would have been
    // reported, and the next request on this thread works.
    JniNativeLocationBackend next = start("access=Denied", "after-inside");
    expectWords("denied", next, "next request on this thread");
  }
}
