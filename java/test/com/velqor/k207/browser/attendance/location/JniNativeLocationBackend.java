package com.velqor.k207.browser.attendance.location;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;

/**
 * Test version of the backend: records every callback with the thread it arrived on. A hook
 * lets a test act inside a callback (cancel, start another request, throw).
 */
public class JniNativeLocationBackend {
  public native void nativeStart(String id, long timeoutMs);

  public native void nativeCancel(String id);

  /** One callback as it arrived. */
  public static final class Event {
    public final String kind; // "candidate" or "complete"
    public final String id;
    public final String word; // source or status
    public final double latitude;
    public final double longitude;
    public final double accuracy;
    public final long timestampMs;
    public final Thread thread;
    /** System.nanoTime() when the callback began, to order it against other threads' acts. */
    public final long nanos;
    /** For a completion: whether its identifier was still registered when it arrived. */
    public final boolean registeredAtCallback;

    Event(String kind, String id, String word, double lat, double lon, double acc, long ts) {
      this.kind = kind;
      this.id = id;
      this.word = word;
      this.latitude = lat;
      this.longitude = lon;
      this.accuracy = acc;
      this.timestampMs = ts;
      this.thread = Thread.currentThread();
      this.nanos = System.nanoTime();
      Predicate<String> probe = registryProbe;
      this.registeredAtCallback =
          kind.equals("complete") && id != null && probe != null && probe.test(id);
    }

    public boolean isComplete() {
      return kind.equals("complete");
    }

    @Override
    public String toString() {
      return isComplete()
          ? "complete(" + id + ", " + word + ")"
          : "candidate(" + id + ", " + word + ", " + latitude + ", " + longitude + ", " + accuracy
              + ", " + timestampMs + ")";
    }
  }

  /**
   * Tells whether an identifier is registered; asked inside each completion where the library
   * under test can answer (the scripted one).
   */
  public static volatile Predicate<String> registryProbe;

  /** Runs inside a callback, after the event was recorded. */
  public interface Hook {
    void onEvent(JniNativeLocationBackend backend, Event event) throws Exception;
  }

  private final List<Event> events = new ArrayList<>();
  private final LinkedBlockingQueue<Event> queue = new LinkedBlockingQueue<>();
  private volatile Hook hook;

  public void setHook(Hook hook) {
    this.hook = hook;
  }

  protected void onNativeCandidate(
      String id, String source, double latitude, double longitude, double accuracy, long timeMs)
      throws Exception {
    record(new Event("candidate", id, source, latitude, longitude, accuracy, timeMs));
  }

  protected void onNativeComplete(String id, String status) throws Exception {
    record(new Event("complete", id, status, 0, 0, 0, 0));
  }

  private void record(Event event) throws Exception {
    synchronized (events) {
      events.add(event);
    }
    queue.add(event);
    Hook current = hook;
    if (current != null) {
      current.onEvent(this, event);
    }
  }

  /** Every callback so far, in arrival order. */
  public List<Event> events() {
    synchronized (events) {
      return new ArrayList<>(events);
    }
  }

  /** The next callback not yet taken, or null after timeoutMs. */
  public Event next(long timeoutMs) throws InterruptedException {
    return queue.poll(timeoutMs, TimeUnit.MILLISECONDS);
  }
}
