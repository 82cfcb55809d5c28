package orvane.test;

import static orvane.test.Fixture.start;
import static orvane.test.Suite.check;
import static orvane.test.Suite.equal;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend.Event;
import java.util.List;

/**
 * Every way a request can end, by scripted answers of the location service: the callbacks in
 * order, their values and threads, and which queries were made with which arguments.
 */
public final class Outcomes {
  private Outcomes() {}

  // Distinct fixes, so a swapped or stale value shows.
  static final String FIXES =
      "cached=fix:1.25,-2.5,3.75,133485408000000000;fresh=fix:-4.5,5.25,6.125,133485408000010000";
  static final long CACHED_MS = 1_704_067_200_000L;
  static final long FRESH_MS = 1_704_067_200_001L;

  static final long TICKS_PER_MS = 10_000;
  static final long CACHED_MAX_AGE = 60 * 1000 * TICKS_PER_MS;
  static final long CACHED_TIMEOUT = 1000 * TICKS_PER_MS;
  static final long BUDGET_MS = 10_000;

  /** Which thread the callbacks come on. */
  enum Where {
    /** The starting thread, inside nativeStart, when the permission answer is already there. */
    CALLER_WHEN_NOW,
    /** The starting thread, inside nativeStart, however the service answers. */
    CALLER,
    /** A thread of the library or the service. */
    LIBRARY
  }

  record Row(String name, String script, String words, int queries, Where where) {}

  static final List<Row> ROWS =
      List.of(
          new Row("both fixes", "", "cached fresh timeout", 2, Where.LIBRARY),
          new Row("permission denied", "access=Denied", "denied", 0, Where.CALLER_WHEN_NOW),
          new Row("permission unspecified", "access=Unspecified", "denied", 0, Where.CALLER_WHEN_NOW),
          new Row("permission fails access denied", "access=fail:E_ACCESSDENIED", "denied", 0,
              Where.CALLER_WHEN_NOW),
          new Row("permission fails", "access=fail:E_FAIL", "unavailable", 0, Where.CALLER_WHEN_NOW),
          new Row("permission out of memory", "access=fail:E_OUTOFMEMORY", "unavailable", 0,
              Where.CALLER_WHEN_NOW),
          new Row("permission canceled", "access=canceled", "", 0, Where.CALLER_WHEN_NOW),
          new Row("permission fails cancelled", "access=fail:ERROR_CANCELLED", "", 0,
              Where.CALLER_WHEN_NOW),
          new Row("permission request fails", "access.create=E_FAIL", "unavailable", 0, Where.CALLER),
          new Row("permission request access denied", "access.create=E_ACCESSDENIED", "denied", 0,
              Where.CALLER),
          new Row("pool submission fails", "submit=E_FAIL", "unavailable", 0, Where.CALLER_WHEN_NOW),
          new Row("geolocator activation fails", "activation=REGDB_E_CLASSNOTREG", "unavailable", 0,
              Where.LIBRARY),
          new Row("geolocator activation access denied", "activation=E_ACCESSDENIED", "denied", 0,
              Where.LIBRARY),
          new Row("geolocator activation out of memory", "activation=E_OUTOFMEMORY", "unavailable",
              0, Where.LIBRARY),
          new Row("service disabled", "status=Disabled", "disabled", 0, Where.LIBRARY),
          new Row("service ready", "status=Ready", "cached fresh timeout", 2, Where.LIBRARY),
          new Row("service initializing", "status=Initializing", "cached fresh timeout", 2,
              Where.LIBRARY),
          new Row("service no data", "status=NoData", "cached fresh timeout", 2, Where.LIBRARY),
          new Row("service not initialized", "status=NotInitialized", "cached fresh timeout", 2,
              Where.LIBRARY),
          new Row("service not available", "status=NotAvailable", "cached fresh timeout", 2,
              Where.LIBRARY),
          new Row("status read fails", "status=fail:E_FAIL", "unavailable", 0, Where.LIBRARY),
          new Row("status read access denied", "status=fail:E_ACCESSDENIED", "denied", 0,
              Where.LIBRARY),
          // A cached query that fails while running is ignored, whatever the code.
          new Row("cached fails", "cached=fail:E_FAIL", "fresh timeout", 2, Where.LIBRARY),
          new Row("cached access denied", "cached=fail:E_ACCESSDENIED", "fresh timeout", 2,
              Where.LIBRARY),
          new Row("cached not implemented", "cached=fail:E_NOTIMPL", "fresh timeout", 2,
              Where.LIBRARY),
          new Row("cached times out", "cached=fail:800705B4", "fresh timeout", 2, Where.LIBRARY),
          new Row("cached coordinate read fails", "cached.read=coordinate:E_FAIL", "fresh timeout",
              2, Where.LIBRARY),
          new Row("cached timestamp read fails", "cached.read=timestamp:E_FAIL", "fresh timeout", 2,
              Where.LIBRARY),
          new Row("cached accuracy read fails", "cached.read=accuracy:E_ACCESSDENIED",
              "fresh timeout", 2, Where.LIBRARY),
          new Row("cached point read fails", "cached.read=point:E_FAIL", "fresh timeout", 2,
              Where.LIBRARY),
          new Row("cached position read fails", "cached.read=position:E_NOTIMPL", "fresh timeout",
              2, Where.LIBRARY),
          new Row("cached canceled", "cached=canceled", "", 1, Where.LIBRARY),
          new Row("cached fails cancelled", "cached=fail:ERROR_CANCELLED", "", 1, Where.LIBRARY),
          new Row("cached read raises cancelled", "cached.read=point:ERROR_CANCELLED", "", 1,
              Where.LIBRARY),
          new Row("cached out of memory", "cached=fail:E_OUTOFMEMORY", "unavailable", 1,
              Where.LIBRARY),
          new Row("cached read out of memory", "cached.read=timestamp:E_OUTOFMEMORY", "unavailable",
              1, Where.LIBRARY),
          // A cached query that cannot even be made ends the request.
          new Row("cached creation access denied", "cached.create=E_ACCESSDENIED", "denied", 1,
              Where.LIBRARY),
          new Row("cached creation fails", "cached.create=E_FAIL", "unavailable", 1, Where.LIBRARY),
          new Row("cached creation out of memory", "cached.create=E_OUTOFMEMORY", "unavailable", 1,
              Where.LIBRARY),
          new Row("cached creation cancelled", "cached.create=ERROR_CANCELLED", "", 1,
              Where.LIBRARY),
          new Row("fresh access denied", "fresh=fail:E_ACCESSDENIED", "cached denied", 2,
              Where.LIBRARY),
          new Row("fresh fails", "fresh=fail:E_FAIL", "cached unavailable", 2, Where.LIBRARY),
          new Row("fresh times out", "fresh=fail:800705B4", "cached unavailable", 2, Where.LIBRARY),
          new Row("fresh out of memory", "fresh=fail:E_OUTOFMEMORY", "cached unavailable", 2,
              Where.LIBRARY),
          new Row("fresh fails cancelled", "fresh=fail:ERROR_CANCELLED", "cached", 2,
              Where.LIBRARY),
          new Row("fresh canceled", "fresh=canceled", "cached", 2, Where.LIBRARY),
          new Row("fresh creation access denied", "fresh.create=E_ACCESSDENIED", "cached denied", 2,
              Where.LIBRARY),
          new Row("fresh creation fails", "fresh.create=E_FAIL", "cached unavailable", 2,
              Where.LIBRARY),
          new Row("fresh read fails", "fresh.read=accuracy:E_FAIL", "cached unavailable", 2,
              Where.LIBRARY),
          new Row("fresh read access denied", "fresh.read=coordinate:E_ACCESSDENIED",
              "cached denied", 2, Where.LIBRARY),
          new Row("fresh read out of memory", "fresh.read=position:E_OUTOFMEMORY",
              "cached unavailable", 2, Where.LIBRARY),
          new Row("both queries fail", "cached=fail:E_FAIL;fresh=fail:E_FAIL", "unavailable", 2,
              Where.LIBRARY));

  // The fresh query's timeout in ticks: the product, saturated at the 64-bit bounds.
  static final long[][] BUDGETS = {
    {10_000, 100_000_000},
    {1, 10_000},
    {0, 0},
    {-1, -10_000},
    {-5_000, -50_000_000},
    {922_337_203_685_477L, 9_223_372_036_854_770_000L},
    {922_337_203_685_478L, Long.MAX_VALUE},
    {Long.MAX_VALUE, Long.MAX_VALUE},
    {-922_337_203_685_477L, -9_223_372_036_854_770_000L},
    {-922_337_203_685_478L, Long.MIN_VALUE},
    {Long.MIN_VALUE, Long.MIN_VALUE},
  };

  public static void main(String[] args) {
    Suite suite = new Suite("outcomes").afterEach(Fixture::settle);
    for (Row row : ROWS) {
      suite.test(row.name() + "/now", () -> run(row, false));
      suite.test(row.name() + "/async", () -> run(row, true));
    }
    suite.test("fresh timeout is the budget in ticks, saturated", Outcomes::budgets);
    suite.exit();
  }

  static void run(Row row, boolean async) throws Exception {
    String tag = "o" + Math.abs(row.name().hashCode()) + (async ? "a" : "n");
    String script = "tag=" + tag + ";" + FIXES + ";" + row.script();
    if (async) {
      script += ";access.when=async;cached.when=async;fresh.when=async";
    }
    boolean onCaller =
        row.where() == Where.CALLER || (row.where() == Where.CALLER_WHEN_NOW && !async);
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    Thread caller = Thread.currentThread();
    start(backend, script, tag, BUDGET_MS);
    List<Event> atReturn = backend.events();
    if (onCaller) {
      equal(row.words(), Fixture.words(atReturn), "callbacks before nativeStart returned");
    }
    // Once everything of the request is freed, its task has made every callback it will make.
    Fixture.assertQuiescent();
    List<Event> events = backend.events();
    equal(row.words(), Fixture.words(events), "callbacks");
    for (Event event : events) {
      equal(tag, event.id, "identifier of " + event);
      if (onCaller) {
        check(event.thread == caller, "%s came on %s, not on the starting thread", event, event.thread);
      } else if (event.thread == caller) {
        // An "async" answer may already be there when the task looks: then the task goes on
        // on the starting thread, inside nativeStart.
        check(async && atReturn.contains(event), "%s came on the starting thread", event);
      } else {
        check(event.thread.isDaemon(), "%s came on non-daemon thread %s", event, event.thread);
      }
      if (event.word.equals("cached")) {
        expectFix(event, 1.25, -2.5, 3.75, CACHED_MS);
      } else if (event.word.equals("fresh")) {
        expectFix(event, -4.5, 5.25, 6.125, FRESH_MS);
      }
    }
    List<Long> expected =
        List.of(CACHED_MAX_AGE, CACHED_TIMEOUT, 0L, BUDGET_MS * TICKS_PER_MS)
            .subList(0, 2 * row.queries());
    equal(expected, Fixture.queries(tag), "query arguments {maximumAge, timeout}");
  }

  static void expectFix(Event event, double lat, double lon, double acc, long ms) {
    check(
        event.latitude == lat
            && event.longitude == lon
            && event.accuracy == acc
            && event.timestampMs == ms,
        "%s: expected (%s, %s, %s, %d)",
        event, lat, lon, acc, ms);
  }

  static void budgets() throws Exception {
    for (long[] budget : BUDGETS) {
      String tag = "budget" + budget[0];
      JniNativeLocationBackend backend = new JniNativeLocationBackend();
      start(backend, "tag=" + tag, tag, budget[0]);
      equal("timeout", Fixture.awaitComplete(backend).word, "status with budget " + budget[0]);
      equal(
          List.of(CACHED_MAX_AGE, CACHED_TIMEOUT, 0L, budget[1]),
          Fixture.queries(tag),
          "query arguments with budget " + budget[0] + " ms");
    }
  }
}
