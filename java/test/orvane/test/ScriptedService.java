package orvane.test;

/**
 * Scripts the location service of the test build of the library. The script syntax is
 * documented with the service's native code; each request takes the script of the thread
 * that starts it.
 */
public final class ScriptedService {
  static {
    System.loadLibrary("orvane_location");
  }

  private ScriptedService() {}

  /** The calling thread's script for the requests it starts; null or "" restores the default. */
  public static native void use(String script);

  public static native void setDefault(String script);

  public static native void openGate(String name);

  public static native long eventCount(String name);

  /** Waits until the named event has happened count times; false after timeoutMs. */
  public static native boolean awaitEvent(String name, long count, long timeoutMs);

  /** Clears gates, events and recorded query arguments. */
  public static native void reset();

  /** Gives the calling thread a single-threaded context whose calls run when it pumps. */
  public static native void enterSingleThreaded();

  /** Balances one enterSingleThreaded; the context ends when each is balanced. */
  public static native void leaveSingleThreaded();

  /** Runs the calls queued for this thread's context, waiting up to timeoutMs for the first. */
  public static native int pump(long timeoutMs);

  /** The (maximumAge, timeout) tick pairs of the queries made under a tag, in order. */
  public static native long[] queryArguments(String tag);

  /** {requests, tasks, actions, service objects, registry entries}. */
  public static native long[] liveCounts();

  /** Waits until nothing of any request is alive; false after timeoutMs. */
  public static native boolean awaitQuiescent(long timeoutMs);

  /**
   * {threads, idle, peak, queued, blocked in a query's wait} of the pool; resetPeak restarts the
   * peak from now.
   */
  public static native long[] poolStats(boolean resetPeak);

  /**
   * After this many more allocations by the library on the calling thread, its allocations fail
   * until cleared with a negative count.
   */
  public static native void failAllocationsAfter(long allocations);

  /** How long an idle pool thread waits for work before it ends. */
  public static native void setPoolIdleTimeout(long timeoutMs);

  /**
   * Completes the request registered under id with the status from that many threads the VM
   * does not know, all released at once; false when no request is registered under id.
   */
  public static native boolean completeFromThreads(String id, int threads, String status);

  /** Whether a request is registered under id now. */
  public static native boolean registered(String id);

  /**
   * Inside the completion a completeFromThreads let through: waits until every other racer has
   * returned; false after timeoutMs (as when a second racer is inside Java as well).
   */
  public static native boolean awaitOtherRacers(long timeoutMs);
}
