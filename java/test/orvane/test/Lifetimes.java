package orvane.test;

import static orvane.test.Fixture.awaitComplete;
import static orvane.test.Fixture.awaitEvent;
import static orvane.test.Fixture.start;
import static orvane.test.Suite.check;
import static orvane.test.Suite.equal;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * Finished requests are released: the Java object becomes collectable, and the library's
 * requests, tasks, actions and the service's objects all return to zero, however a request
 * ended.
 */
public final class Lifetimes {
  private Lifetimes() {}

  /** One way to end; cancelAt names the service event at which the test cancels, if any. */
  record Ending(String name, String script, String cancelAt, String gate) {}

  static final List<Ending> ENDINGS =
      List.of(
          new Ending("timeout", "access.when=async;cached.when=async;fresh.when=async", null, null),
          new Ending("denied inside nativeStart", "access=Denied", null, null),
          new Ending("disabled", "status=Disabled", null, null),
          new Ending("unavailable", "fresh=fail:E_FAIL", null, null),
          new Ending("apartment failure", "apartment=E_FAIL", null, null),
          new Ending("cached canceled by the service", "cached=canceled", null, null),
          new Ending("cancelled asking, then granted", "access.when=gate:GATE", "access.waiting",
              "GATE"),
          new Ending("cancelled in the cached wait", "cached.when=never", "cached.waiting", null),
          new Ending("cancelled in the fresh wait", "fresh.when=never", "fresh.waiting", null),
          new Ending("cancelled before the cached query", "status.gate=GATE", "status.waiting",
              "GATE"));

  public static void main(String[] args) {
    int requests = args.length > 0 ? Integer.parseInt(args[0]) : 10_000;
    Suite suite = new Suite("lifetimes").afterEach(Fixture::settle);
    for (Ending ending : ENDINGS) {
      suite.test("released after: " + ending.name(), () -> released(ending));
    }
    suite.test("object held while the request runs", Lifetimes::heldWhileRunning);
    suite.test(requests + " requests leave nothing behind", () -> leakProof(requests));
    suite.exit();
  }

  static void released(Ending ending) throws Exception {
    WeakReference<JniNativeLocationBackend> ref = run(ending, "one", 0, true);
    Fixture.assertQuiescent();
    Fixture.awaitCollected(ref, "backend after " + ending.name());
  }

  // Starts one request and, if the ending asks for it, cancels it at its event; awaitStatus waits
  // for the status of one that reports one. Returns only a weak reference, so no frame of the
  // test keeps the object.
  static WeakReference<JniNativeLocationBackend> run(
      Ending ending, String prefix, long index, boolean awaitStatus) throws Exception {
    String tag = prefix + "-" + ending.name().replace(' ', '_');
    String gate = tag + "-" + index;
    String script = "tag=" + tag + ";" + ending.script().replace("GATE", gate);
    String id = tag + "#" + index;
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    start(backend, script, id, 10_000);
    if (ending.cancelAt() != null) {
      // Each thread uses its own tags, so the count of this request's event is index + 1.
      awaitEvent(tag + "." + ending.cancelAt(), index + 1);
      backend.nativeCancel(id);
      if (ending.gate() != null) {
        ScriptedService.openGate(gate);
      }
    } else if (awaitStatus && !ending.script().contains("canceled")) {
      awaitComplete(backend);
    }
    return new WeakReference<>(backend);
  }

  // The global reference keeps the object alive while the request runs, and only until then.
  static void heldWhileRunning() throws Exception {
    LinkedBlockingQueue<String> statuses = new LinkedBlockingQueue<>();
    WeakReference<JniNativeLocationBackend> ref = startUnreferenced(statuses);
    awaitEvent("held.fresh.waiting");
    for (int i = 0; i < 3; i++) {
      System.gc();
    }
    check(!ref.refersTo(null), "the running request's object was collected");
    ScriptedService.openGate("held");
    equal("timeout", statuses.poll(Fixture.WAIT_MS, TimeUnit.MILLISECONDS), "status");
    Fixture.assertQuiescent();
    Fixture.awaitCollected(ref, "backend after its request ended");
  }

  static WeakReference<JniNativeLocationBackend> startUnreferenced(
      LinkedBlockingQueue<String> statuses) {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    backend.setHook(
        (b, event) -> {
          if (event.isComplete()) {
            statuses.add(event.word);
          }
        });
    start(backend, "tag=held;fresh.when=gate:held", "held", 10_000);
    return new WeakReference<>(backend);
  }

  // Every ending in turn on a few threads, cancelled and not, without waiting for the ones that
  // end by themselves; then nothing of any of them may be left.
  static void leakProof(int requests) throws Exception {
    int threads = 4;
    List<WeakReference<JniNativeLocationBackend>> refs =
        Collections.synchronizedList(new ArrayList<>());
    List<Thread> workers = new ArrayList<>();
    List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
    long started = System.nanoTime();
    for (int t = 0; t < threads; t++) {
      String prefix = "leak" + t;
      int count = requests / threads;
      Thread worker =
          new Thread(
              () -> {
                try {
                  long[] perEnding = new long[ENDINGS.size()];
                  for (int i = 0; i < count; i++) {
                    int kind = i % ENDINGS.size();
                    Ending ending = ENDINGS.get(kind);
                    refs.add(run(ending, prefix, perEnding[kind]++, false));
                  }
                } catch (Throwable e) {
                  failures.add(e);
                }
              },
              prefix);
      workers.add(worker);
      worker.start();
    }
    for (Thread worker : workers) {
      worker.join();
    }
    if (!failures.isEmpty()) {
      throw new AssertionError("a worker failed", failures.get(0));
    }
    Fixture.assertQuiescent();
    long ms = (System.nanoTime() - started) / 1_000_000;
    long[] live = ScriptedService.liveCounts();
    System.out.printf(
        "  %d requests in %d ms; live {requests, tasks, actions, service objects, registry}: %s%n",
        refs.size(), ms, Arrays.toString(live));
    equal("[0, 0, 0, 0, 0]", Arrays.toString(live), "live counts");
    Fixture.awaitCollected(refs, "backends of the leak run");
  }
}
