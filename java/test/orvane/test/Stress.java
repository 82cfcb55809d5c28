package orvane.test;

import static orvane.test.Suite.equal;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend.Event;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Thousands of requests on many Java threads with random scripted answers, and nativeCancel at
 * random moments from the starting thread, from other threads and from inside callbacks. Each
 * request's callbacks are checked against what its script must give: exactly that when it was
 * not cancelled, a prefix of it when it was, and after nativeCancel has returned at most the one
 * delivery already under way. Prints requests per second and the pool's peak thread count.
 *
 * <p>Arguments: [requests [threads [seed]]].
 */
public final class Stress {
  private Stress() {}

  static final int ROUNDS = 10;
  static final int CANCELLERS = 4;

  enum CancelMode {
    NONE,
    AFTER_START,
    OTHER_THREAD,
    IN_CALLBACK
  }

  /** A script and the callback words it gives when nobody cancels. */
  record Plan(String script, String expected) {}

  static final class Request {
    final String id;
    final Plan plan;
    final CancelMode mode;
    final int spins;
    final int cancelAtCallback;
    final AtomicLong cancelReturned = new AtomicLong(Long.MAX_VALUE);
    volatile boolean cancelIssued;
    JniNativeLocationBackend backend;
    WeakReference<JniNativeLocationBackend> ref;

    Request(String id, Plan plan, CancelMode mode, int spins, int cancelAtCallback) {
      this.id = id;
      this.plan = plan;
      this.mode = mode;
      this.spins = spins;
      this.cancelAtCallback = cancelAtCallback;
    }

    void cancel(JniNativeLocationBackend target) {
      cancelIssued = true;
      target.nativeCancel(id);
      cancelReturned.compareAndSet(Long.MAX_VALUE, System.nanoTime());
    }
  }

  static <T> T pick(Random random, Object... weightedChoices) {
    int total = 0;
    for (int i = 0; i < weightedChoices.length; i += 2) {
      total += (Integer) weightedChoices[i + 1];
    }
    int roll = random.nextInt(total);
    for (int i = 0; i < weightedChoices.length; i += 2) {
      roll -= (Integer) weightedChoices[i + 1];
      if (roll < 0) {
        @SuppressWarnings("unchecked")
        T choice = (T) weightedChoices[i];
        return choice;
      }
    }
    throw new IllegalStateException();
  }

  static String when(Random random) {
    return random.nextBoolean() ? "now" : "async";
  }

  // The script's answers and, step by step as the task takes them, the words they give.
  static Plan randomPlan(Random random) {
    String apartment = pick(random, "S_OK", 94, "S_FALSE", 2, "RPC_E_CHANGED_MODE", 2, "E_FAIL", 2);
    String access =
        pick(random, "Allowed", 86, "Denied", 4, "Unspecified", 2, "fail:E_FAIL", 2,
            "fail:E_ACCESSDENIED", 2, "canceled", 2, "fail:ERROR_CANCELLED", 2);
    String status = pick(random, "Ready", 92, "Disabled", 4, "NotAvailable", 4);
    String cached =
        pick(random, "fix:1,2,3,133485408000000000", 60, "fail:E_FAIL", 10,
            "fail:E_ACCESSDENIED", 6, "read", 6, "canceled", 8, "fail:ERROR_CANCELLED", 4,
            "fail:E_OUTOFMEMORY", 6);
    String fresh =
        pick(random, "fix:4,5,6,133485408000000000", 76, "fail:E_FAIL", 6,
            "fail:E_ACCESSDENIED", 6, "canceled", 5, "fail:ERROR_CANCELLED", 4,
            "fail:E_OUTOFMEMORY", 3);
    String script =
        "apartment=" + apartment + ";access=" + access + ";access.when=" + when(random)
            + ";status=" + status
            + (cached.equals("read") ? ";cached.read=point:E_FAIL" : ";cached=" + cached)
            + ";cached.when=" + when(random) + ";fresh=" + fresh + ";fresh.when=" + when(random);
    return new Plan(script, expected(apartment, access, status, cached, fresh));
  }

  static String expected(String apartment, String access, String status, String cached, String fresh) {
    if (apartment.equals("E_FAIL")) {
      return "unavailable";
    }
    switch (access) {
      case "Allowed":
        break;
      case "canceled":
      case "fail:ERROR_CANCELLED":
        return "";
      case "fail:E_FAIL":
        return "unavailable";
      default:
        return "denied";
    }
    if (status.equals("Disabled")) {
      return "disabled";
    }
    String words;
    if (cached.startsWith("fix:")) {
      words = "cached ";
    } else if (cached.equals("canceled") || cached.equals("fail:ERROR_CANCELLED")) {
      return "";
    } else if (cached.equals("fail:E_OUTOFMEMORY")) {
      return "unavailable";
    } else {
      words = "";
    }
    if (fresh.startsWith("fix:")) {
      return words + "fresh timeout";
    }
    if (fresh.equals("canceled") || fresh.equals("fail:ERROR_CANCELLED")) {
      return words.trim();
    }
    return words + (fresh.equals("fail:E_ACCESSDENIED") ? "denied" : "unavailable");
  }

  public static void main(String[] args) throws Exception {
    int requests = args.length > 0 ? Integer.parseInt(args[0]) : 8000;
    int threads = args.length > 1 ? Integer.parseInt(args[1]) : 16;
    long seed = args.length > 2 ? Long.parseLong(args[2]) : System.nanoTime();
    System.out.printf("stress: %d requests on %d threads, seed %d%n", requests, threads, seed);
    Suite suite = new Suite("stress").afterEach(Fixture::settle);
    suite.test("random answers and cancels", () -> run(requests, threads, seed));
    suite.exit();
  }

  static void run(int requests, int threads, long seed) throws Exception {
    Random seeds = new Random(seed);
    List<WeakReference<JniNativeLocationBackend>> refs = new ArrayList<>();
    List<String> failures = new ArrayList<>();
    int perThread = Math.max(1, requests / (threads * ROUNDS));
    long checked = 0;
    long cancelIssued = 0;
    ScriptedService.poolStats(true);
    long started = System.nanoTime();
    for (int round = 0; round < ROUNDS; round++) {
      List<Request> all = Collections.synchronizedList(new ArrayList<>());
      LinkedBlockingQueue<Request> toCancel = new LinkedBlockingQueue<>();
      List<Throwable> thrown = Collections.synchronizedList(new ArrayList<>());
      List<Thread> workers = new ArrayList<>();
      Request stop = new Request("", null, CancelMode.NONE, 0, 0);
      for (int c = 0; c < CANCELLERS; c++) {
        workers.add(new Thread(() -> cancelLoop(toCancel, stop, thrown), "canceller-" + c));
      }
      List<Thread> starters = new ArrayList<>();
      for (int t = 0; t < threads; t++) {
        long threadSeed = seeds.nextLong();
        String prefix = "r" + round + "t" + t + "#";
        starters.add(
            new Thread(
                () -> startLoop(new Random(threadSeed), prefix, perThread, all, toCancel, thrown),
                "starter-" + t));
      }
      workers.forEach(Thread::start);
      starters.forEach(Thread::start);
      for (Thread starter : starters) {
        starter.join();
      }
      for (int c = 0; c < CANCELLERS; c++) {
        toCancel.add(stop);
      }
      for (Thread worker : workers) {
        worker.join();
      }
      if (!thrown.isEmpty()) {
        throw new AssertionError("a test thread failed", thrown.get(0));
      }
      Fixture.assertQuiescent();
      for (Request request : all) {
        verify(request, failures);
        if (request.cancelIssued) {
          cancelIssued++;
        }
        refs.add(new WeakReference<>(request.backend));
        request.backend = null;
        checked++;
      }
      ScriptedService.reset();
    }
    long elapsed = System.nanoTime() - started;
    long[] pool = ScriptedService.poolStats(false);
    System.out.printf(
        "  %d requests (%d cancelled) in %d ms: %.0f requests/s; peak pool threads %d%n",
        checked, cancelIssued, elapsed / 1_000_000, checked * 1e9 / elapsed, pool[2]);
    if (!failures.isEmpty()) {
      for (String failure : failures.subList(0, Math.min(20, failures.size()))) {
        System.out.println("  " + failure);
      }
      throw Suite.failure("%d of %d requests misbehaved (seed %d)", failures.size(), checked, seed);
    }
    equal("[0, 0, 0, 0, 0]", Arrays.toString(ScriptedService.liveCounts()), "live counts");
    Fixture.awaitCollected(refs, "backends of the stress run");
  }

  static void startLoop(
      Random random,
      String prefix,
      int count,
      List<Request> all,
      LinkedBlockingQueue<Request> toCancel,
      List<Throwable> thrown) {
    try {
      for (int i = 0; i < count; i++) {
        CancelMode mode =
            pick(random, CancelMode.NONE, 40, CancelMode.AFTER_START, 15, CancelMode.OTHER_THREAD,
                25, CancelMode.IN_CALLBACK, 20);
        Request request =
            new Request(prefix + i, randomPlan(random), mode, random.nextInt(20_000),
                random.nextInt(2));
        JniNativeLocationBackend backend = new JniNativeLocationBackend();
        request.backend = backend;
        all.add(request);
        if (mode == CancelMode.IN_CALLBACK) {
          int[] seen = {0};
          backend.setHook(
              (b, event) -> {
                if (seen[0]++ == request.cancelAtCallback) {
                  request.cancel(b);
                }
              });
        }
        Fixture.start(backend, request.plan.script(), request.id, 10_000);
        if (mode == CancelMode.AFTER_START) {
          spin(request.spins / 10);
          request.cancel(backend);
        } else if (mode == CancelMode.OTHER_THREAD) {
          toCancel.add(request);
        }
      }
    } catch (Throwable t) {
      thrown.add(t);
    }
  }

  static void cancelLoop(LinkedBlockingQueue<Request> toCancel, Request stop, List<Throwable> thrown) {
    try {
      for (Request request = toCancel.take(); request != stop; request = toCancel.take()) {
        spin(request.spins);
        request.cancel(request.backend);
      }
    } catch (Throwable t) {
      thrown.add(t);
    }
  }

  static volatile long sink;

  // A random moment without a sleep's coarse granularity.
  static void spin(int iterations) {
    long x = 0;
    for (int i = 0; i < iterations; i++) {
      x += i * 31L;
      Thread.onSpinWait();
    }
    sink = x;
  }

  static void verify(Request request, List<String> failures) {
    List<Event> events = request.backend.events();
    String words = Fixture.words(events);
    String label = request.id + " [" + request.plan.script() + "] " + request.mode;
    long completions = events.stream().filter(Event::isComplete).count();
    long afterCancel =
        events.stream().filter(e -> e.nanos > request.cancelReturned.get()).count();
    if (events.stream().anyMatch(e -> !e.id.equals(request.id))) {
      failures.add(label + ": callback with another identifier: " + events);
    } else if (completions > 1) {
      failures.add(label + ": " + completions + " completions: " + words);
    } else if (events.stream().anyMatch(e -> e.word.equals("cancelled"))) {
      failures.add(label + ": \"cancelled\" reached Java: " + words);
    } else if (!request.cancelIssued && !words.equals(request.plan.expected())) {
      failures.add(label + ": got \"" + words + "\", expected \"" + request.plan.expected() + "\"");
    } else if (request.cancelIssued && !isPrefix(words, request.plan.expected())) {
      failures.add(label + ": cancelled, got \"" + words + "\", not a prefix of \""
          + request.plan.expected() + "\"");
    } else if (afterCancel > 1) {
      failures.add(label + ": " + afterCancel + " callbacks began after nativeCancel returned: "
          + describe(events, request.cancelReturned.get()));
    }
  }

  static String describe(List<Event> events, long cancelReturned) {
    List<String> parts = new ArrayList<>();
    for (Event event : events) {
      parts.add(String.format("%s %+d us on %s", event.word, (event.nanos - cancelReturned) / 1000,
          event.thread.getName()));
    }
    return String.join(", ", parts);
  }

  static boolean isPrefix(String words, String expected) {
    return words.isEmpty() || expected.equals(words) || expected.startsWith(words + " ");
  }
}
