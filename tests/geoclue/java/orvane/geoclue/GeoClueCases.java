package orvane.geoclue;

import static orvane.test.Suite.check;
import static orvane.test.Suite.equal;
import static orvane.test.Suite.failure;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend.Event;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.ref.WeakReference;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.LocalDate;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import orvane.test.Fixture;
import orvane.test.Suite;

/**
 * Requests through the production library against a real GeoClue daemon on a private bus. Each
 * group runs in a VM of its own, against the environment whose directory is the second argument
 * (the bus address comes in DBUS_SYSTEM_BUS_ADDRESS). The runner fails a group on any warning of
 * -Xcheck:jni, which also reports a SIGPIPE disposition changed behind the VM's back.
 */
public final class GeoClueCases {
  /** The permission bound of the library: a daemon with no agent never answers. */
  private static final long ANSWER_BOUND_MS = 10_000;

  /** The bus's own limit on a reply, which the library's bound must undercut. */
  private static final long BUS_REPLY_TIMEOUT_MS = 25_000;

  /** The daemon absent: the request must be over within this. */
  private static final long ABSENT_BOUND_MS = 1_000;

  /** A cached query's own time limit, fixed by the task. */
  private static final long CACHED_TIMEOUT_MS = 1_000;

  /** A budget under the 3 s a receiver clock 3 s behind ours used to cost each fresh query. */
  private static final long SHORT_BUDGET_MS = 2_000;

  /** The name of the library's service thread, and of the pool threads it starts. */
  private static final String SERVICE_THREAD = "orvane-geoclue";

  /** Cancels from here: nativeCancel does not use the object it is called on. */
  private static final JniNativeLocationBackend CANCELLER = new JniNativeLocationBackend();

  private GeoClueCases() {}

  /** Callbacks of one request, kept apart from its backend so the backend can be collected. */
  static final class Recorder {
    final LinkedBlockingQueue<Event> queue = new LinkedBlockingQueue<>();
    final List<Event> all = new ArrayList<>();
    final List<Long> wallMillis = new ArrayList<>();

    synchronized void add(Event event) {
      all.add(event);
      wallMillis.add(serviceMillis());
      queue.add(event);
    }

    synchronized List<Event> events() {
      return new ArrayList<>(all);
    }

    synchronized long wallMillisOf(Event event) {
      return wallMillis.get(all.indexOf(event));
    }

    Event next() throws InterruptedException {
      Event event = queue.poll(Fixture.WAIT_MS, TimeUnit.MILLISECONDS);
      if (event == null) {
        throw failure("no callback within %d ms; so far: %s", Fixture.WAIT_MS, Fixture.words(events()));
      }
      return event;
    }

    void expectNoMore() throws InterruptedException {
      Event extra = queue.poll(Fixture.ABSENCE_MS, TimeUnit.MILLISECONDS);
      check(extra == null, "unexpected callback %s", extra);
    }
  }

  /** A started request: its callbacks and a weak hold on its backend. */
  record Request(String id, Recorder recorder, WeakReference<JniNativeLocationBackend> backend, long startNanos) {
    void cancel() {
      CANCELLER.nativeCancel(id);
    }

    void awaitReleased() throws InterruptedException {
      Fixture.awaitCollected(backend, "backend of " + id);
    }
  }

  /** Starts a request; only the library holds its backend afterwards. */
  static Request start(String id, long budgetMs) {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    Recorder recorder = new Recorder();
    backend.setHook((ignored, event) -> recorder.add(event));
    long started = System.nanoTime();
    backend.nativeStart(id, budgetMs);
    return new Request(id, recorder, new WeakReference<>(backend), started);
  }

  /**
   * The candidate is a fix the feeder sent, with the stamp GeoClue makes of its time and the
   * daemon's accuracy; returns its place in the feed.
   */
  static int expectFed(Environment env, Event candidate) throws Exception {
    long reportedMillis = serviceMillis();
    List<Environment.Fed> fed = env.fed();
    equal(0, candidate.timestampMs % 1000, candidate + ": NMEA time has whole seconds");
    for (int i = 0; i < fed.size(); i++) {
      Environment.Fed fix = fed.get(i);
      if (isGeoClueStamp(fix, candidate.timestampMs / 1000, reportedMillis)
          && Math.abs(fix.latitude() - candidate.latitude) <= Environment.DEGREE_TOLERANCE
          && Math.abs(fix.longitude() - candidate.longitude) <= Environment.DEGREE_TOLERANCE) {
        check(
            candidate.accuracy == Environment.FED_ACCURACY,
            "%s: accuracy %s, the daemon gives %s for the fed HDOP",
            candidate,
            candidate.accuracy,
            Environment.FED_ACCURACY);
        return i;
      }
    }
    throw failure("%s is none of the %d fixes fed", candidate, fed.size());
  }

  private static final long DAY_S = 86_400;

  /**
   * The services' wall clock. Under a faked date (ORVANE_FAKED_FROM names its start) libfaketime
   * shifts the services' clock by FAKETIME="+N" seconds; the VM keeps the real one, as its timed
   * waits spin under libfaketime.
   */
  static long serviceMillis() {
    return System.currentTimeMillis() + FAKED_OFFSET_MS;
  }

  private static final long FAKED_OFFSET_MS = fakedOffsetMs();

  private static long fakedOffsetMs() {
    if (System.getenv("ORVANE_FAKED_FROM") == null) {
      return 0;
    }
    String offset = System.getenv("FAKETIME");
    if (offset == null || !offset.matches("[+-][0-9]+")) {
      throw new IllegalStateException("a faked date needs FAKETIME=+SECONDS, not " + offset);
    }
    return Long.parseLong(offset) * 1000;
  }

  /** Under a faked date, the services' clock shows it: the offset is the one the run made. */
  static void expectFakedDate() {
    String from = System.getenv("ORVANE_FAKED_FROM");
    if (from != null) {
      long now = serviceMillis() / 1000;
      long start = Long.parseLong(from);
      check(
          now >= start && now < start + 6 * 3600,
          "the services' clock shows %d, not %d on",
          now,
          start);
    }
  }

  /** How long after its sending the daemon may read a fix, in seconds. */
  private static final long RECEIPT_BOUND_S = 5;

  /**
   * Whether GeoClue stamps a fed fix so. An NMEA sentence carries a time of day only: the daemon
   * puts it on the UTC date of its own clock at receipt, a day earlier where that lands more than
   * 60 s ahead. On the 1st of a month that earlier day does not exist, and the daemon stamps the
   * fix with its own clock at receipt instead. Receipt follows the sending within a few seconds
   * (well within the track's period, so that no earlier pass over the same point matches) and
   * comes before the report; where a midnight lies between, both of its sides are tried.
   */
  static boolean isGeoClueStamp(Environment.Fed fix, long stampS, long reportedMillis) {
    long sentS = Math.floorDiv(fix.sentMillis(), 1000);
    long lastReceiptS = Math.min(Math.floorDiv(reportedMillis, 1000), sentS + RECEIPT_BOUND_S);
    long timeOfDay = Math.floorMod(fix.unixSeconds(), DAY_S);
    List<Long> receipts = new ArrayList<>(List.of(sentS, lastReceiptS));
    long midnight = (Math.floorDiv(sentS, DAY_S) + 1) * DAY_S;
    if (midnight <= lastReceiptS) {
      receipts.add(midnight - 1);
      receipts.add(midnight);
    }
    for (long receiptS : receipts) {
      long day = Math.floorDiv(receiptS, DAY_S);
      long stamp = day * DAY_S + timeOfDay;
      if (stamp > receiptS + 60) {
        if (LocalDate.ofEpochDay(day).getDayOfMonth() == 1) {
          if (stampS >= sentS && stampS <= lastReceiptS) {
            return true;
          }
          continue;
        }
        stamp -= DAY_S;
      }
      if (stampS == stamp) {
        return true;
      }
    }
    return false;
  }

  /** A normal request: "cached" and "fresh" with fed values, then "timeout"; then released. */
  static void expectNormal(Environment env, Request request) throws Exception {
    expectNormalCallbacks(env, request);
    request.awaitReleased();
    request.recorder().expectNoMore();
  }

  /**
   * Judged by our own clock alone: the feeder's stamps may run ahead or behind it. The cached fix
   * was sent at most 60 s before its report; the fresh one is a later fix than the cached one.
   */
  static void expectNormalCallbacks(Environment env, Request request) throws Exception {
    Recorder recorder = request.recorder();
    Event cached = recorder.next();
    Event fresh = recorder.next();
    Event done = recorder.next();
    equal("cached fresh timeout", Fixture.words(recorder.events()), request.id() + ": callbacks");
    int cachedFix = expectFed(env, cached);
    int freshFix = expectFed(env, fresh);
    long cachedAge = recorder.wallMillisOf(cached) - env.fed().get(cachedFix).sentMillis();
    // Also shows that the feeder and the VM see one clock (under a faked date too).
    check(
        cachedAge >= 0 && cachedAge <= 60_000,
        "cached fix sent %d ms before it was reported",
        cachedAge);
    check(
        freshFix > cachedFix,
        "the fresh candidate %s is not a later fix than the cached %s",
        fresh,
        cached);
    equal(request.id(), done.id, "completion id");
  }

  static void expectOnly(Request request, String status) throws Exception {
    Event done = request.recorder().next();
    equal(status, Fixture.words(request.recorder().events()), request.id() + ": callbacks");
    check(done.isComplete(), "%s is no completion", done);
    request.awaitReleased();
    request.recorder().expectNoMore();
  }

  /** Cancels until the library lets go of the backend; the request says nothing more. */
  static long cancelUntilReleased(Request request) throws Exception {
    long began = System.nanoTime();
    long deadline = began + Fixture.WAIT_MS * 1_000_000;
    while (!request.backend().refersTo(null)) {
      check(System.nanoTime() < deadline, "%s not released within %d ms of nativeCancel", request.id(), Fixture.WAIT_MS);
      request.cancel();
      System.gc();
      Thread.sleep(5);
    }
    return (System.nanoTime() - began) / 1_000_000;
  }

  public static void main(String[] args) throws Exception {
    System.loadLibrary("orvane_location");
    String group = args[0];
    Environment env = new Environment(Path.of(args[1]));
    Suite suite = new Suite("geoclue." + group);
    if (System.getenv("ORVANE_FAKED_FROM") != null) {
      suite.test("services_clock_shows_the_faked_date", GeoClueCases::expectFakedDate);
    }
    switch (group) {
      case "request" -> {
        suite.test("normal", () -> expectNormal(env, start("r1", 10_000)));
        suite.test("second_shares_the_started_client", () -> expectNormal(env, start("r2", 10_000)));
      }
      case "concurrent" -> suite.test("many_requests_share_the_daemon", () -> concurrent(env));
      case "disabled" -> suite.test("agent_allows_no_accuracy", () -> expectOnly(start("d1", 10_000), "disabled"));
      case "denied" -> suite.test("denied_by_configuration", () -> expectOnly(start("n1", 10_000), "denied"));
      case "unavailable" -> suite.test("no_service", GeoClueCases::unavailable);
      case "feed_stops" -> suite.test("fresh_query_runs_out_of_its_budget", () -> feedStops(env));
      case "cancel_permission" -> suite.test("cancel_while_asking_permission", () -> cancelPermission(env));
      case "cancel_cached" -> {
        suite.test("no_fix_for_either_query", () -> expectOnly(start("s1", 0), "unavailable"));
        suite.test("cancel_during_the_cached_wait", GeoClueCases::cancelCached);
      }
      case "cancel_fresh" -> suite.test("cancel_during_the_fresh_wait", GeoClueCases::cancelFresh);
      case "no_answer" -> suite.test("permission_bound", GeoClueCases::noAnswer);
      case "switch" -> suite.test("geolocation_switched_off_and_on", () -> switchOff(env));
      case "idle" -> suite.test("client_stops_when_unused_and_starts_again", () -> idle(env));
      case "reactivation" -> suite.test("daemon_exits_and_is_started_again", () -> reactivation(env));
      case "clock_offset" ->
          suite.test(
              "receiver_clock_offset_" + args[2] + "_s",
              () -> expectNormal(env, start("o1", SHORT_BUDGET_MS)));
      case "restart" -> suite.test("daemon_killed_during_the_request_comes_back", () -> restart(env));
      case "bus_restart" -> suite.test("bus_gone_and_back", () -> busRestart(env));
      case "bus_lost" -> suite.test("bus_lost_while_a_query_waits", () -> busLost(env));
      default -> throw new IllegalArgumentException("no group " + group);
    }
    suite.exit();
  }

  static void concurrent(Environment env) throws Exception {
    int threads = 4;
    int perThread = 8;
    CountDownLatch go = new CountDownLatch(1);
    List<Request> requests = java.util.Collections.synchronizedList(new ArrayList<>());
    List<Thread> starters = new ArrayList<>();
    for (int t = 0; t < threads; t++) {
      int thread = t;
      Thread starter =
          new Thread(
              () -> {
                try {
                  go.await();
                  for (int i = 0; i < perThread; i++) {
                    requests.add(start("c" + thread + "-" + i, 10_000));
                  }
                } catch (InterruptedException e) {
                  Thread.currentThread().interrupt();
                }
              });
      starter.start();
      starters.add(starter);
    }
    go.countDown();
    for (Thread starter : starters) {
      starter.join(Fixture.WAIT_MS);
      check(!starter.isAlive(), "nativeStart did not return");
    }
    equal(threads * perThread, requests.size(), "requests started");
    List<WeakReference<JniNativeLocationBackend>> backends = new ArrayList<>();
    for (Request request : requests) {
      expectNormalCallbacks(env, request);
      backends.add(request.backend());
    }
    Fixture.awaitCollected(backends, "backends");
    Thread.sleep(Fixture.ABSENCE_MS); // shows that nothing more comes
    for (Request request : requests) {
      check(
          request.recorder().queue.isEmpty(),
          "%s: more callbacks %s",
          request.id(),
          request.recorder().queue);
    }
  }

  static void unavailable() throws Exception {
    Request request = start("u1", 10_000);
    Event done = request.recorder().next();
    equal("unavailable", Fixture.words(request.recorder().events()), "callbacks");
    long ms = (done.nanos - request.startNanos()) / 1_000_000;
    System.out.printf("  unavailable after %d ms%n", ms);
    check(ms < ABSENT_BOUND_MS, "unavailable only after %d ms", ms);
    request.awaitReleased();
  }

  static void feedStops(Environment env) throws Exception {
    long budget = 3_000;
    Request request = start("f1", budget);
    Event cached = request.recorder().next();
    Event done = request.recorder().next();
    equal("cached unavailable", Fixture.words(request.recorder().events()), "callbacks");
    expectFed(env, cached);
    long waited = (done.nanos - cached.nanos) / 1_000_000;
    check(waited >= budget, "the fresh query gave up after %d ms of its %d", waited, budget);
    request.awaitReleased();
  }

  static void cancelPermission(Environment env) throws Exception {
    // The daemon holds the client's first call until an agent registers.
    Request request = start("p1", 10_000);
    request.cancel();
    equal("registered", env.agent("register"), "agent");
    request.awaitReleased();
    request.recorder().expectNoMore();
    equal("", Fixture.words(request.recorder().events()), "callbacks after nativeCancel");
    // The client that the cancelled request started serves the next one.
    expectNormal(env, start("p2", 10_000));
  }

  static void cancelCached() throws Exception {
    // The client is running (the case before), so the task passes the permission at once and
    // waits in the cached query; no fix ever comes.
    Request request = start("s2", 60_000);
    long ms = cancelUntilReleased(request);
    System.out.printf("  released %d ms after the first nativeCancel%n", ms);
    check(
        ms < CACHED_TIMEOUT_MS,
        "released %d ms after nativeCancel: the cached wait ran out instead of ending",
        ms);
    request.recorder().expectNoMore();
    equal("", Fixture.words(request.recorder().events()), "callbacks after nativeCancel");
  }

  static void cancelFresh() throws Exception {
    // One fix is fed: it answers the cached query, and the fresh one waits for the budget.
    Request request = start("x1", 60_000);
    Event cached = request.recorder().next();
    equal("cached", cached.word, "first callback");
    cancelUntilReleased(request);
    request.recorder().expectNoMore();
    equal("cached", Fixture.words(request.recorder().events()), "callbacks");
  }

  static void noAnswer() throws Exception {
    Request request = start("b1", 10_000);
    Event done = request.recorder().next();
    equal("unavailable", Fixture.words(request.recorder().events()), "callbacks");
    long ms = (done.nanos - request.startNanos()) / 1_000_000;
    check(ms >= ANSWER_BOUND_MS, "gave up after %d ms, before the bound", ms);
    check(ms < BUS_REPLY_TIMEOUT_MS, "gave up after %d ms: the bus's timeout, not ours", ms);
    request.awaitReleased();
  }

  static void switchOff(Environment env) throws Exception {
    expectNormal(env, start("w1", 10_000));
    // The daemon stops our running client when the user's switch goes off.
    equal("ok", env.agent("accuracy 0"), "agent");
    expectOnly(start("w2", 10_000), "disabled");
    equal("ok", env.agent("accuracy 8"), "agent");
    expectNormal(env, start("w3", 10_000));
  }

  /** Threads of the process named like the library's service thread. */
  static long serviceThreads() throws IOException {
    try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
      return tasks
          .filter(
              task -> {
                try {
                  return Files.readString(task.resolve("comm")).trim().equals(SERVICE_THREAD);
                } catch (IOException ended) {
                  return false;
                }
              })
          .count();
    }
  }

  static void idle(Environment env) throws Exception {
    equal(0L, serviceThreads(), "service threads before any request");
    expectNormal(env, start("i1", 10_000));
    equal("in-use yes", env.agent("wait-in-use yes"), "the daemon's clients after the request");
    equal("in-use no", env.agent("wait-in-use no"), "the daemon's clients once ours idles");
    // The service thread ends with the client, and the pool threads it started with their idle time.
    Fixture.awaitCondition(() -> {
      try {
        return serviceThreads() == 0;
      } catch (IOException e) {
        throw new UncheckedIOException(e);
      }
    }, "no thread of the library left once idle");
    expectNormal(env, start("i2", 10_000));
  }

  /**
   * Paused, the feeder sends only the fix it gives each new connection: the one the first client
   * gets, and the one a daemon's client started again gets. No later fix can answer the fresh query
   * before the daemon is killed, so only a recovered client does.
   */
  static void restart(Environment env) throws Exception {
    equal("ok", env.feeder("pause"), "feeder paused");
    Request request = start("k1", 15_000);
    Recorder recorder = request.recorder();
    Event cached = recorder.next();
    equal("cached", cached.word, "first callback");
    env.script("kill-daemon");
    equal("service no", env.agent("wait-service no"), "the daemon once killed");
    env.script("start-daemon");
    expectRecovered(env, request, cached);
  }

  /**
   * The bus itself goes while the fresh query waits, and comes back: the connection is opened
   * again and the client started on it, within the request's budget. The paused feeder gives the
   * first daemon no fix beyond the cached one; a new environment's feeder runs.
   */
  static void busLost(Environment env) throws Exception {
    equal("ok", env.feeder("pause"), "feeder paused");
    Request request = start("l1", 15_000);
    Recorder recorder = request.recorder();
    Event cached = recorder.next();
    equal("cached", cached.word, "first callback");
    env.script("stop");
    env.script("restart");
    expectRecovered(env, request, cached);
  }

  /** After the recovery: a fresh fix the cached one did not have, then the normal end. */
  static void expectRecovered(Environment env, Request request, Event cached) throws Exception {
    Recorder recorder = request.recorder();
    Event fresh = recorder.next();
    Event done = recorder.next();
    equal("cached fresh timeout", Fixture.words(recorder.events()), "callbacks");
    check(expectFed(env, fresh) > expectFed(env, cached), "the fresh fix is no later than the cached");
    equal("timeout", done.word, "status");
    request.awaitReleased();
    recorder.expectNoMore();
  }

  static void busRestart(Environment env) throws Exception {
    expectNormal(env, start("g1", 10_000));
    env.script("stop");
    expectOnly(start("g2", 10_000), "unavailable");
    env.script("restart");
    expectNormal(env, start("g3", 10_000));
  }

  static void reactivation(Environment env) throws Exception {
    expectNormal(env, start("a1", 10_000));
    equal("service yes", env.agent("wait-service yes"), "the daemon during the request");
    equal("service no", env.agent("wait-service no"), "the daemon after its idle time");
    expectNormal(env, start("a2", 10_000));
  }
}
