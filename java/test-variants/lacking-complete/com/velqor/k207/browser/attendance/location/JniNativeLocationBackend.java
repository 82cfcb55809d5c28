package com.velqor.k207.browser.attendance.location;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * A backend class without onNativeComplete, put ahead of the test jar on the class path. The
 * natives bind by class name, so the only way to test a class lacking the method is a class of
 * the same name. Keeps the members that orvane.test.LacksCompletion uses, with their shapes.
 */
public class JniNativeLocationBackend {
  public native void nativeStart(String id, long timeoutMs);

  public native void nativeCancel(String id);

  /** Never asked here: this class gets no completion. */
  public static volatile java.util.function.Predicate<String> registryProbe;

  /** One callback as it arrived. */
  public static final class Event {
    public final String kind;
    public final String id;
    public final String word;
    public final double latitude;
    public final double longitude;
    public final double accuracy;
    public final long timestampMs;
    public final Thread thread;
    public final long nanos;
    /** Never asked here: this class gets no completion. */
    public final boolean registeredAtCallback = false;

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
    }

    public boolean isComplete() {
      return kind.equals("complete");
    }

    @Override
    public String toString() {
      return kind + "(" + id + ", " + word + ")";
    }
  }

  private final List<Event> events = new ArrayList<>();
  private final LinkedBlockingQueue<Event> queue = new LinkedBlockingQueue<>();

  protected void onNativeCandidate(
      String id, String source, double latitude, double longitude, double accuracy, long timeMs) {
    Event event = new Event("candidate", id, source, latitude, longitude, accuracy, timeMs);
    synchronized (events) {
      events.add(event);
    }
    queue.add(event);
  }

  public List<Event> events() {
    synchronized (events) {
      return new ArrayList<>(events);
    }
  }

  public Event next(long timeoutMs) throws InterruptedException {
    return queue.poll(timeoutMs, TimeUnit.MILLISECONDS);
  }
}
