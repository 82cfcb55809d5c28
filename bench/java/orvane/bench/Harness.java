package orvane.bench;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend.Listener;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.SplittableRandom;
import java.util.UUID;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.LongAdder;
import orvane.test.ScriptedService;

/**
 * The VM-driven benchmarks, each figure against a floor measured in the same run. Prints one
 * tab-separated line per figure: ROW, figure, value, unit, floor, ratio, goal.
 *
 * <p>usage: Harness [--quick] [--soak=N] PART... with PART one of start, e2e, memory, soak, slow,
 * saturated.
 * --quick shrinks every count to a few iterations (the pass under -Xcheck:jni).
 */
public final class Harness {
  private static final long BUDGET_MS = 10_000;
  private static final long WAIT_MS = 120_000;
  /** The service records nothing for these requests: its own shared lock stays out of the figures. */
  private static final String QUIET = "events=off";

  private static boolean quick;

  private Harness() {}

  /** A backend whose callbacks only count; the native benchmark delivers to it. */
  public static JniNativeLocationBackend countingBackend() {
    LongAdder calls = new LongAdder();
    return new JniNativeLocationBackend(
        new Listener() {
          @Override
          public void onCandidate(JniNativeLocationBackend backend, String id, String source) {
            calls.increment();
          }

          @Override
          public void onComplete(JniNativeLocationBackend backend, String id, String status) {
            calls.increment();
          }
        });
  }

  /** A backend whose completions release a semaphore. */
  private static JniNativeLocationBackend releasing(Semaphore done) {
    return new JniNativeLocationBackend(
        new Listener() {
          @Override
          public void onCandidate(JniNativeLocationBackend backend, String id, String source) {}

          @Override
          public void onComplete(JniNativeLocationBackend backend, String id, String status) {
            done.release();
          }
        });
  }

  public static void main(String[] args) throws Exception {
    long soakRequests = 1_000_000;
    List<String> parts = new ArrayList<>();
    for (String arg : args) {
      if (arg.equals("--quick")) {
        quick = true;
      } else if (arg.startsWith("--soak=")) {
        soakRequests = Long.parseLong(arg.substring(7));
      } else {
        parts.add(arg);
      }
    }
    ScriptedService.reset(); // loads the library before the first nativeStart
    for (String part : parts) {
      switch (part) {
        case "start" -> {
          start(100, quick ? 5 : 1500);
          start(1, quick ? 50 : 30_000);
        }
        case "e2e" -> endToEnd();
        case "memory" -> memory();
        case "soak" -> soak(quick ? 3_000 : soakRequests);
        case "slow" -> slow();
        case "saturated" -> saturated();
        default -> throw new IllegalArgumentException("unknown part " + part);
      }
    }
  }

  // ---- output and helpers ----

  static void row(String figure, double value, String unit, double floor, double ratio, String goal) {
    System.out.printf(
        "ROW\t%s\t%s\t%s\t%s\t%s\t%s%n", figure, format(value), unit, format(floor),
        Double.isNaN(ratio) ? "-" : String.format("%.2f", ratio), goal);
  }

  static void info(String text) {
    System.out.println("INFO\t" + text);
  }

  static String format(double value) {
    if (Double.isNaN(value)) {
      return "-";
    }
    if (Math.abs(value) >= 100 || value == Math.rint(value)) {
      return String.format("%,.0f", value);
    }
    return String.format("%.2f", value);
  }

  static double median(double[] values) {
    double[] sorted = values.clone();
    Arrays.sort(sorted);
    int n = sorted.length;
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }

  static long rssBytes() throws Exception {
    for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) {
        return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
      }
    }
    throw new IllegalStateException("no VmRSS");
  }

  static int vmThreads() {
    return ManagementFactory.getThreadMXBean().getThreadCount();
  }

  static void check(boolean condition, String what) {
    if (!condition) {
      throw new AssertionError(what);
    }
  }

  static void quiesce() {
    check(ScriptedService.awaitQuiescent(WAIT_MS), "requests still alive");
  }

  /** Waits until every pool thread has ended; returns how long that took. */
  static long awaitPoolIdle() throws Exception {
    long t0 = System.nanoTime();
    long deadline = t0 + TimeUnit.MILLISECONDS.toNanos(WAIT_MS);
    while (ScriptedService.poolStats(false)[0] != 0) {
      check(System.nanoTime() < deadline, "pool threads did not end");
      Thread.sleep(5); // polling a figure, not synchronising a test
    }
    return TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - t0);
  }

  // ---- nativeStart against its floor ----

  /** Rounds of `batch` starts back to back, each round paired with a round of floor starts. */
  static void start(int batch, int rounds) throws Exception {
    final int warm = rounds / 5;
    Semaphore done = new Semaphore(0);
    JniNativeLocationBackend backend = releasing(done);
    String[] ids = new String[batch];
    for (int i = 0; i < batch; ++i) {
      ids[i] = "start-" + i;
    }
    double[] subject = new double[rounds];
    double[] floor = new double[rounds];
    double[] ratio = new double[rounds];
    ScriptedService.use(QUIET);
    for (int r = -warm; r < rounds; ++r) {
      for (int pass = 0; pass < 2; ++pass) {
        // Alternate which goes first, so that neither always meets a warmer cache.
        boolean library = (pass == 0) == ((r & 1) == 0);
        long t0 = System.nanoTime();
        if (library) {
          for (String id : ids) {
            backend.nativeStart(id, BUDGET_MS);
          }
        } else {
          for (String id : ids) {
            Floor.start(backend, id, BUDGET_MS);
          }
        }
        double perCall = (System.nanoTime() - t0) / (double) batch;
        if (library) {
          check(done.tryAcquire(batch, WAIT_MS, TimeUnit.MILLISECONDS), "starts did not complete");
        } else {
          Floor.awaitDrained();
        }
        if (r >= 0) {
          (library ? subject : floor)[r] = perCall;
        }
      }
      if (r >= 0) {
        ratio[r] = subject[r] / floor[r];
      }
    }
    quiesce();
    ScriptedService.use(null);
    String shape = batch == 1 ? "one at a time" : "in bursts of " + batch;
    row(
        "nativeStart from Java, " + shape + " (service answers at once)", median(subject), "ns",
        median(floor), median(ratio), "<= 1.5");
    long[] pool = ScriptedService.poolStats(false);
    info("pool after start bench: threads=" + pool[0] + " peak=" + pool[2]);
  }

  // ---- end-to-end requests per second ----

  static void endToEnd() throws Exception {
    int[] levels = {1, 8, 64};
    double[] rates = new double[levels.length];
    double[] floorRates = new double[levels.length];
    long windowMs = quick ? 100 : 1000;
    int windows = quick ? 1 : 3;
    for (int l = 0; l < levels.length; ++l) {
      int threads = levels[l];
      window(threads, true, windowMs);
      window(threads, false, windowMs);
      double[] subject = new double[windows];
      double[] floor = new double[windows];
      double[] ratio = new double[windows];
      for (int w = 0; w < windows; ++w) {
        boolean libraryFirst = (w & 1) == 0;
        double a = window(threads, libraryFirst, windowMs);
        double b = window(threads, !libraryFirst, windowMs);
        subject[w] = libraryFirst ? a : b;
        floor[w] = libraryFirst ? b : a;
        ratio[w] = floor[w] / subject[w]; // time per request against the floor's
      }
      rates[l] = median(subject);
      floorRates[l] = median(floor);
      row(
          "requests/s end to end, " + threads + " Java thread" + (threads == 1 ? "" : "s"),
          rates[l], "1/s", floorRates[l], median(ratio), "-");
    }
    for (int l = 1; l < levels.length; ++l) {
      double scaling = rates[l] / rates[0];
      double floorScaling = floorRates[l] / floorRates[0];
      row(
          "scaling 1 to " + levels[l] + " threads", scaling, "x", floorScaling,
          floorScaling / scaling, "-");
    }
  }

  /** Requests completed per second by `threads` Java threads, each with one request in flight. */
  static double window(int threads, boolean library, long windowMs) throws Exception {
    LongAdder completed = new LongAdder();
    CyclicBarrier go = new CyclicBarrier(threads + 1);
    AtomicLong stop = new AtomicLong();
    List<Thread> workers = new ArrayList<>();
    for (int t = 0; t < threads; ++t) {
      String[] ids = new String[1024];
      for (int i = 0; i < ids.length; ++i) {
        ids[i] = "e" + t + "-" + i;
      }
      Thread worker =
          new Thread(
              () -> {
                Semaphore done = new Semaphore(0);
                JniNativeLocationBackend backend = releasing(done);
                ScriptedService.use(QUIET);
                try {
                  go.await();
                  for (int n = 0; stop.get() == 0; ++n) {
                    String id = ids[n & (ids.length - 1)];
                    if (library) {
                      backend.nativeStart(id, BUDGET_MS);
                    } else {
                      Floor.request(backend, id, BUDGET_MS);
                    }
                    check(done.tryAcquire(WAIT_MS, TimeUnit.MILLISECONDS), "no completion");
                    completed.increment();
                  }
                } catch (Exception e) {
                  throw new RuntimeException(e);
                }
              });
      worker.start();
      workers.add(worker);
    }
    go.await();
    long t0 = System.nanoTime();
    Thread.sleep(windowMs); // the measuring window
    long count = completed.sum();
    long elapsed = System.nanoTime() - t0;
    stop.set(1);
    for (Thread worker : workers) {
      worker.join();
    }
    quiesce();
    Floor.awaitDrained();
    return count * 1e9 / elapsed;
  }

  // ---- native heap per live request ----

  static void memory() throws Exception {
    int n = quick ? 200 : 5_000;
    livePerRequest(
        "native heap per live request, waiting for permission",
        "tag=heap;events=off;access.when=gate:heap",
        "heap", null, n);
    int blocked = quick ? 50 : 1_000;
    livePerRequest(
        "native heap per live request, blocked in the fresh query",
        "tag=heapf;fresh.when=gate:heapf", "heapf", "heapf.fresh.waiting", blocked);
  }

  static void livePerRequest(String figure, String script, String gate, String event, int n)
      throws Exception {
    String[] ids = new String[n]; // identifiers as a Java caller would make them
    for (int i = 0; i < n; ++i) {
      ids[i] = new UUID(0x6f7276616e65L, i).toString();
    }
    Semaphore done = new Semaphore(0);
    JniNativeLocationBackend backend = releasing(done);
    double[] perRequest = new double[quick ? 1 : 3];
    double[] perFloor = new double[perRequest.length];
    double[] rssPerRequest = new double[perRequest.length];
    for (int r = 0; r < perRequest.length; ++r) {
      ScriptedService.reset();
      ScriptedService.use(script);
      quiesce();
      System.gc();
      long h0 = Floor.heapInUse();
      long rss0 = rssBytes();
      for (String id : ids) {
        backend.nativeStart(id, BUDGET_MS);
      }
      if (event != null) {
        check(ScriptedService.awaitEvent(event, n, WAIT_MS), "requests did not reach " + event);
      }
      long h1 = Floor.heapInUse();
      long rss1 = rssBytes();
      ScriptedService.openGate(gate);
      check(done.tryAcquire(n, WAIT_MS, TimeUnit.MILLISECONDS), "live requests did not complete");
      quiesce();
      ScriptedService.use(null);
      perRequest[r] = (h1 - h0) / (double) n;
      rssPerRequest[r] = (rss1 - rss0) / (double) n;

      System.gc();
      long f0 = Floor.heapInUse();
      for (String id : ids) {
        Floor.hold(backend, id);
      }
      long f1 = Floor.heapInUse();
      Floor.releaseHeld();
      perFloor[r] = (f1 - f0) / (double) n;
    }
    ScriptedService.reset();
    double s = median(perRequest);
    double f = median(perFloor);
    row(figure, s, "B", f, s / f, "-");
    info(figure + ": RSS per request " + format(median(rssPerRequest)) + " B");
  }

  // ---- soak ----

  static void soak(long total) throws Exception {
    int threads = 8;
    long round = Math.min(total, 100_000);
    ScriptedService.reset();
    ScriptedService.setPoolIdleTimeout(100); // so that the quiet state has no pool thread
    runSoak(Math.max(total / 10, Math.min(total, 20_000)), threads, round, false); // warm-up
    long[] before = settle();
    long t0 = System.nanoTime();
    long[] heap = runSoak(total, threads, round, true);
    double seconds = (System.nanoTime() - t0) / 1e9;
    long[] after = settle();
    ScriptedService.setPoolIdleTimeout(10_000);
    info(
        String.format(
            "soak: %,d requests in %.1f s (%,.0f/s), a third cancelled", total, seconds,
            total / seconds));
    String label = "soak of " + String.format("%,d", total) + " requests: ";
    row(label + "RSS growth", (after[0] - before[0]) / 1024.0, "KiB", 0, Double.NaN, "<= 1024");
    info(
        "soak: RSS growth before returning free heap pages: "
            + (after[4] - before[4]) / 1024
            + " KiB");
    row(label + "native heap growth", (after[1] - before[1]) / 1024.0, "KiB", 0, Double.NaN, "-");
    if (heap.length >= 4) {
      // The second half's slope: after the VM's own start-up allocations have settled.
      int mid = heap.length / 2;
      double perRequest =
          (heap[heap.length - 1] - heap[mid - 1]) / (double) ((heap.length - mid) * round);
      row(label + "native heap trend, second half", perRequest, "B/request", 0, Double.NaN, "-");
    }
    row(label + "live objects after", after[2], "", 0, Double.NaN, "0");
    row(label + "VM threads vs baseline", after[3] - before[3], "", 0, Double.NaN, "0");
    info(
        "soak baseline: RSS "
            + before[0] / 1024
            + " KiB, heap "
            + before[1] / 1024
            + " KiB, VM threads "
            + before[3]);
  }

  /**
   * Quiet state: no request alive, no pool thread. {RSS with the heap's free pages returned to
   * the system, heap in use, live objects, VM threads, RSS as it was}.
   */
  static long[] settle() throws Exception {
    quiesce();
    awaitPoolIdle();
    System.gc();
    long live = 0;
    for (long count : ScriptedService.liveCounts()) {
      live += count;
    }
    long untrimmed = rssBytes();
    Floor.trimHeap();
    return new long[] {rssBytes(), Floor.heapInUse(), live, vmThreads(), untrimmed};
  }

  /** Runs the soak in rounds; returns the native heap in use after each round. */
  static long[] runSoak(long total, int threads, long round, boolean trace) throws Exception {
    long[] heap = new long[(int) ((total + round - 1) / round)];
    for (long done = 0; done < total; done += round) {
      long count = Math.min(round, total - done);
      List<Thread> workers = new ArrayList<>();
      List<Throwable> failures = new ArrayList<>();
      for (int t = 0; t < threads; ++t) {
        SoakWorker worker = new SoakWorker(t, count / threads + (t < count % threads ? 1 : 0), done);
        Thread thread = new Thread(worker);
        thread.setUncaughtExceptionHandler((th, e) -> {
          synchronized (failures) {
            failures.add(e);
          }
        });
        thread.start();
        workers.add(thread);
      }
      for (Thread worker : workers) {
        worker.join();
      }
      check(failures.isEmpty(), "soak worker failed: " + failures);
      quiesce();
      ScriptedService.reset(); // the service's own event records would grow otherwise
      heap[(int) (done / round)] = Floor.heapInUse();
      if (trace) {
        info(
            String.format(
                "soak: %,d done, heap in use %,d KiB",
                done + count, heap[(int) (done / round)] / 1024));
      }
    }
    return heap;
  }

  /** One Java thread of the soak: two thirds normal requests, a third cancelled at random. */
  static final class SoakWorker implements Runnable {
    private final int index;
    private final long count;
    private final SplittableRandom random;
    private final Semaphore done = new Semaphore(0);
    private String script;

    SoakWorker(int index, long count, long seed) {
      this.index = index;
      this.count = count;
      this.random = new SplittableRandom(seed * 31 + index);
    }

    private void use(String next) {
      if (!next.equals(script)) {
        ScriptedService.use(next.isEmpty() ? null : next);
        script = next;
      }
    }

    @Override
    public void run() {
      Listener ignore =
          new Listener() {
            @Override
            public void onCandidate(JniNativeLocationBackend backend, String id, String source) {}

            @Override
            public void onComplete(JniNativeLocationBackend backend, String id, String status) {}
          };
      JniNativeLocationBackend plain = releasing(done);
      JniNativeLocationBackend cancelled = new JniNativeLocationBackend(ignore);
      JniNativeLocationBackend cancelInCallback =
          new JniNativeLocationBackend(
              new Listener() {
                @Override
                public void onCandidate(JniNativeLocationBackend backend, String id, String src) {
                  if (src.equals("cached")) {
                    backend.nativeCancel(id);
                  }
                }

                @Override
                public void onComplete(JniNativeLocationBackend backend, String id, String st) {}
              });
      String cachedTag = "soak" + index + "c";
      String freshTag = "soak" + index + "f";
      String cachedNever = "tag=" + cachedTag + ";cached.when=never";
      String freshNever = "tag=" + freshTag + ";fresh.when=never";
      long cachedWaits = 0;
      long freshWaits = 0;
      try {
        for (long k = 0; k < count; ++k) {
          String id = "s" + index + "-" + k;
          int kind = random.nextInt(3) == 0 ? 1 + random.nextInt(5) : 0;
          switch (kind) {
            case 0 -> {
              use(QUIET);
              plain.nativeStart(id, BUDGET_MS);
              check(done.tryAcquire(WAIT_MS, TimeUnit.MILLISECONDS), "no completion");
            }
            case 1 -> { // right after the start, racing the task
              use(QUIET);
              cancelled.nativeStart(id, BUDGET_MS);
              cancelled.nativeCancel(id);
            }
            case 2 -> { // from inside the cached candidate's callback
              use(QUIET);
              cancelInCallback.nativeStart(id, BUDGET_MS);
            }
            case 3 -> { // while waiting for the cached query
              use(cachedNever);
              cancelled.nativeStart(id, BUDGET_MS);
              check(
                  ScriptedService.awaitEvent(cachedTag + ".cached.waiting", ++cachedWaits, WAIT_MS),
                  "cached query not waiting");
              cancelled.nativeCancel(id);
            }
            case 4 -> { // while waiting for the fresh query
              use(freshNever);
              cancelled.nativeStart(id, BUDGET_MS);
              check(
                  ScriptedService.awaitEvent(freshTag + ".fresh.waiting", ++freshWaits, WAIT_MS),
                  "fresh query not waiting");
              cancelled.nativeCancel(id);
            }
            default -> { // after a random moment, the cached answer coming from another thread
              use(QUIET + ";cached.when=async");
              cancelled.nativeStart(id, BUDGET_MS);
              long until = System.nanoTime() + random.nextInt(20_000);
              while (System.nanoTime() < until) {
                Thread.onSpinWait();
              }
              cancelled.nativeCancel(id);
            }
          }
        }
      } catch (InterruptedException e) {
        throw new RuntimeException(e);
      } finally {
        ScriptedService.use(null);
      }
    }
  }

  /** n requests started at once from 8 Java threads, each timed from start to completion. */
  static final class Concurrent {
    final String prefix;
    final long[] startNs;
    final long[] endNs;
    final LongAdder wrong = new LongAdder();
    final CountDownLatch all;
    final JniNativeLocationBackend backend;

    Concurrent(String prefix, int n) {
      this.prefix = prefix;
      startNs = new long[n];
      endNs = new long[n];
      all = new CountDownLatch(n);
      backend =
          new JniNativeLocationBackend(
              new Listener() {
                @Override
                public void onCandidate(JniNativeLocationBackend b, String id, String source) {}

                @Override
                public void onComplete(JniNativeLocationBackend b, String id, String status) {
                  endNs[Integer.parseInt(id.substring(prefix.length()))] = System.nanoTime();
                  if (!status.equals("timeout")) {
                    wrong.increment();
                  }
                  all.countDown();
                }
              });
    }

    /** Returns once every request has been started. */
    void start(String script, long timeoutMs) throws InterruptedException {
      int n = startNs.length;
      int starters = 8;
      List<Thread> threads = new ArrayList<>();
      for (int t = 0; t < starters; ++t) {
        final int first = t;
        Thread starter =
            new Thread(
                () -> {
                  ScriptedService.use(script);
                  for (int i = first; i < n; i += starters) {
                    startNs[i] = System.nanoTime();
                    backend.nativeStart(prefix + i, timeoutMs);
                  }
                });
        starter.start();
        threads.add(starter);
      }
      for (Thread starter : threads) {
        starter.join();
      }
    }

    /** Starts every request from a thread of its own; returns that thread at once. */
    Thread startInBackground(String script, long timeoutMs) {
      Thread burst =
          new Thread(
              () -> {
                try {
                  start(script, timeoutMs);
                } catch (InterruptedException e) {
                  Thread.currentThread().interrupt();
                }
              });
      burst.start();
      return burst;
    }

    void awaitAll(long budgetMs) throws InterruptedException {
      check(
          all.await(budgetMs + WAIT_MS, TimeUnit.MILLISECONDS),
          prefix + " requests did not complete");
      check(wrong.sum() == 0, wrong.sum() + " " + prefix + " requests ended with another status");
    }

    double slowestMs() {
      long worst = 0;
      for (int i = 0; i < startNs.length; ++i) {
        worst = Math.max(worst, endNs[i] - startNs[i]);
      }
      return worst / 1e6;
    }
  }

  // ---- 1,000 concurrent requests whose queries take one second ----

  static void slow() throws Exception {
    int n = quick ? 50 : 1_000;
    long queryMs = 1_000;
    long timeoutMs = 1_000;
    long budgetMs = queryMs + timeoutMs; // the cached query's second, then the fresh budget
    ScriptedService.reset();
    ScriptedService.setPoolIdleTimeout(200);
    settle();
    int threadsBefore = vmThreads();
    ScriptedService.poolStats(true);
    Concurrent requests = new Concurrent("slow-", n);
    requests.start(QUIET + ";cached.delay=" + queryMs + ";fresh.delay=" + queryMs, timeoutMs);
    requests.awaitAll(budgetMs);
    double worstMs = requests.slowestMs();
    long peak = ScriptedService.poolStats(false)[2];
    quiesce();
    long idleMs = awaitPoolIdle();
    ScriptedService.setPoolIdleTimeout(10_000);
    int threadsAfter = vmThreads();
    String label = String.format("%,d concurrent requests, queries of 1 s: ", n);
    row(label + "slowest answer", worstMs, "ms", budgetMs, worstMs / budgetMs, "<= budget + 100 ms");
    row(label + "peak pool threads", peak, "", n, peak / (double) n, "-");
    row(label + "pool idle after (idle timeout 200 ms)", idleMs, "ms", 200, idleMs / 200.0, "-");
    row(label + "VM threads vs before", threadsAfter - threadsBefore, "", 0, Double.NaN, "0");
  }

  // ---- a pool full of blocked queries, and one request that could go on ----

  /** Start to onNativeComplete of one request whose every answer is immediate, in ms. */
  static double immediateRequestMs(String id) throws Exception {
    CountDownLatch done = new CountDownLatch(1);
    long[] endNs = new long[1];
    String[] status = new String[1];
    JniNativeLocationBackend backend =
        new JniNativeLocationBackend(
            new Listener() {
              @Override
              public void onCandidate(JniNativeLocationBackend b, String i, String source) {}

              @Override
              public void onComplete(JniNativeLocationBackend b, String i, String word) {
                endNs[0] = System.nanoTime();
                status[0] = word;
                done.countDown();
              }
            });
    ScriptedService.use(QUIET);
    long t0 = System.nanoTime();
    try {
      backend.nativeStart(id, BUDGET_MS);
    } finally {
      ScriptedService.use(null);
    }
    check(done.await(WAIT_MS, TimeUnit.MILLISECONDS), "immediate request did not complete");
    check("timeout".equals(status[0]), "immediate request ended " + status[0]);
    return (endNs[0] - t0) / 1e6;
  }

  static void saturated() throws Exception {
    if (quick) {
      saturated(50, 2_000);
      return;
    }
    saturated(2_000, 2_000);
    // Queries long enough for every request to be in its wait before the first
    // ends: 20,000 threads' first attaches to the VM take over 10 s.
    saturated(5_000, 4_000);
    saturated(20_000, 20_000);
  }

  static void saturated(int n, long queryMs) throws Exception {
    long budgetMs = queryMs; // the cached answer is immediate, the fresh one takes the budget
    int probes = quick ? 3 : 21;
    ScriptedService.reset();
    ScriptedService.setPoolIdleTimeout(200);
    settle();
    // The floor: the same request on a pool with nothing blocked.
    double[] idle = new double[probes];
    for (int i = 0; i < probes; ++i) {
      idle[i] = immediateRequestMs("idle-" + i);
    }
    quiesce();
    awaitPoolIdle();
    ScriptedService.poolStats(true);
    System.gc();
    long rss0 = rssBytes();

    Concurrent requests = new Concurrent("blocked-", n);
    Thread burst = requests.startInBackground(QUIET + ";fresh.delay=" + queryMs, budgetMs);
    // From the burst's start until every blocked request waits in its fresh
    // query, immediate requests one after another: the slowest is the figure.
    long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(queryMs * 3 / 4);
    List<Double> during = new ArrayList<>();
    do {
      check(System.nanoTime() < deadline, "blocked requests not all waiting in time");
      during.add(immediateRequestMs("during-" + during.size()));
    } while (burst.isAlive() || ScriptedService.poolStats(false)[4] < n);
    burst.join();
    double duringMs = during.stream().mapToDouble(Double::doubleValue).max().orElse(Double.NaN);
    // Each blocked request holds a pool thread attached to the VM: its stack
    // and the VM's thread, beside the native heap of the request itself.
    long rss1 = rssBytes();
    double saturatedMs = immediateRequestMs("through");
    long blockedThen = ScriptedService.poolStats(false)[4];
    check(requests.all.getCount() == n, "a blocked request ended before the immediate one ran");
    requests.awaitAll(budgetMs);
    double worstMs = requests.slowestMs();
    long peak = ScriptedService.poolStats(false)[2];
    quiesce();
    awaitPoolIdle();
    ScriptedService.setPoolIdleTimeout(10_000);
    double idleMs = median(idle);
    String label =
        String.format("%,d requests blocked in %d s fresh queries: ", n, queryMs / 1000);
    info("saturated: " + blockedThen + " threads blocked while the immediate request ran");
    info("saturated: " + during.size() + " immediate requests while the burst started");
    row(label + "immediate requests from the burst's start, slowest", duringMs, "ms", idleMs,
        duringMs / idleMs, "<= 10 ms");
    row(label + "one immediate request once all wait, start to completion", saturatedMs, "ms",
        idleMs, saturatedMs / idleMs, "<= 10 ms");
    row(label + "slowest blocked answer", worstMs, "ms", budgetMs, worstMs / budgetMs,
        "<= budget + 100 ms");
    row(label + "peak pool threads", peak, "", n + 1, peak / (double) (n + 1), "-");
    row(label + "RSS per blocked request", (rss1 - rss0) / 1024.0 / n, "KiB", Double.NaN,
        Double.NaN, "-");
  }
}
