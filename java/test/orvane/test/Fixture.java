package orvane.test;

import static orvane.test.Suite.check;
import static orvane.test.Suite.failure;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend.Event;
import java.lang.ref.Reference;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collection;
import java.util.List;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.BooleanSupplier;

/** Starting scripted requests and waiting for what they do, for every VM test program. */
public final class Fixture {
  /** Bound of every wait for something that must happen; generous for sanitizer builds. */
  public static final long WAIT_MS = 30_000;

  /** Bound of a wait that shows something does not happen. */
  public static final long ABSENCE_MS = 300;

  private Fixture() {}

  /** Starts a request under the script on the calling thread. */
  public static void start(JniNativeLocationBackend backend, String script, String id, long timeoutMs) {
    // Only the scripted library can tell; set here, where a scripted request starts.
    JniNativeLocationBackend.registryProbe = Fixture::stillRegistered;
    if (id != null) {
      started.merge(id, 1, Integer::sum);
    }
    ScriptedService.use(script);
    try {
      backend.nativeStart(id, timeoutMs);
    } finally {
      ScriptedService.use(null);
    }
  }

  /** Requests started under each identifier whose completion has not arrived. */
  private static final ConcurrentHashMap<String, Integer> started = new ConcurrentHashMap<>();

  // Asked inside each completion. Another request started under the same identifier may hold
  // the entry by right, so only a request that is alone under its identifier is judged (one
  // that ended silently keeps later ones under its identifier from being judged).
  private static boolean stillRegistered(String id) {
    boolean alone = started.getOrDefault(id, 0) == 1;
    boolean registered = alone && ScriptedService.registered(id);
    started.computeIfPresent(id, (key, count) -> count > 1 ? count - 1 : null);
    return registered;
  }

  public static JniNativeLocationBackend start(String script, String id) {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    start(backend, script, id, 10_000);
    return backend;
  }

  /** The next callback; fails if none comes. */
  public static Event next(JniNativeLocationBackend backend) throws InterruptedException {
    Event event = backend.next(WAIT_MS);
    if (event == null) {
      throw failure("no callback within %d ms; so far: %s", WAIT_MS, words(backend.events()));
    }
    return event;
  }

  /** Takes callbacks up to the completion and returns it. */
  public static Event awaitComplete(JniNativeLocationBackend backend) throws InterruptedException {
    for (;;) {
      Event event = next(backend);
      if (event.isComplete()) {
        return event;
      }
    }
  }

  public static void awaitEvent(String name, long count) {
    if (!ScriptedService.awaitEvent(name, count, WAIT_MS)) {
      throw failure(
          "service event %s did not happen %d times within %d ms (count %d)",
          name, count, WAIT_MS, ScriptedService.eventCount(name));
    }
  }

  public static void awaitEvent(String name) {
    awaitEvent(name, 1);
  }

  /** Waits until a condition holds that no latch can tell (threads ending, objects freed). */
  public static void awaitCondition(BooleanSupplier condition, String what) throws InterruptedException {
    long deadline = System.nanoTime() + WAIT_MS * 1_000_000;
    while (!condition.getAsBoolean()) {
      if (System.nanoTime() > deadline) {
        throw failure("%s: not so within %d ms", what, WAIT_MS);
      }
      Thread.sleep(1);
    }
  }

  /** Proves that everything of every request is freed and the registry is empty. */
  public static void assertQuiescent() {
    if (!ScriptedService.awaitQuiescent(WAIT_MS)) {
      throw failure(
          "still alive after %d ms {requests, tasks, actions, service objects, registry}: %s",
          WAIT_MS, Arrays.toString(ScriptedService.liveCounts()));
    }
  }

  /** After each case: nothing left alive, then a clean service for the next. */
  public static void settle() {
    try {
      assertQuiescent();
    } finally {
      ScriptedService.reset();
      ScriptedService.setDefault(null);
      ScriptedService.use(null);
    }
  }

  /** Words of the callbacks in order, e.g. "cached fresh timeout". */
  public static String words(List<Event> events) {
    List<String> words = new ArrayList<>();
    for (Event event : events) {
      words.add(event.word);
    }
    return String.join(" ", words);
  }

  /** Also checks that each completion arrived once its request had left the registry. */
  public static void expectWords(String expected, JniNativeLocationBackend backend, String what) {
    List<JniNativeLocationBackend.Event> events = backend.events();
    Suite.equal(expected, words(events), what + ": callbacks");
    for (JniNativeLocationBackend.Event event : events) {
      Suite.check(!event.registeredAtCallback, "%s: %s arrived still registered", what, event);
    }
  }

  public static List<Long> queries(String tag) {
    List<Long> list = new ArrayList<>();
    for (long ticks : ScriptedService.queryArguments(tag)) {
      list.add(ticks);
    }
    return list;
  }

  /** Collects garbage until every reference has cleared: each object's last hold is gone. */
  public static void awaitCollected(Collection<? extends Reference<?>> references, String what)
      throws InterruptedException {
    long deadline = System.nanoTime() + WAIT_MS * 1_000_000;
    for (;;) {
      System.gc();
      long alive = references.stream().filter(r -> !r.refersTo(null)).count();
      if (alive == 0) {
        return;
      }
      if (System.nanoTime() > deadline) {
        throw failure("%s: %d of %d objects still reachable after GC", what, alive, references.size());
      }
      Thread.sleep(10);
    }
  }

  public static void awaitCollected(Reference<?> reference, String what) throws InterruptedException {
    awaitCollected(List.of(reference), what);
  }

  /** Runs the body on a new Java thread and rethrows what it threw. */
  public static void onNewThread(String name, Suite.Body body) throws Exception {
    AtomicReference<Throwable> thrown = new AtomicReference<>();
    Thread thread =
        new Thread(
            () -> {
              try {
                body.run();
              } catch (Throwable t) {
                thrown.set(t);
              }
            },
            name);
    thread.start();
    thread.join(WAIT_MS * 2);
    check(!thread.isAlive(), "thread %s did not finish", name);
    Throwable t = thrown.get();
    if (t instanceof Exception) {
      throw (Exception) t;
    }
    if (t instanceof Error) {
      throw (Error) t;
    }
  }
}
