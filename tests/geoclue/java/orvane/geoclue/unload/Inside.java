package orvane.geoclue.unload;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend.Event;
import java.util.StringJoiner;
import java.util.concurrent.Callable;

/**
 * Loaded by a class loader of its own, so the library it loads is unloaded with that loader:
 * loads the library and makes one request; returns the callbacks' words.
 */
public final class Inside implements Callable<String> {
  private static final long WAIT_MS = 30_000;

  @Override
  public String call() throws Exception {
    System.loadLibrary("orvane_location");
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    backend.nativeStart("unload1", 10_000);
    StringJoiner words = new StringJoiner(" ");
    for (; ; ) {
      Event event = backend.next(WAIT_MS);
      if (event == null) {
        return words + " (no more callbacks within " + WAIT_MS + " ms)";
      }
      words.add(event.word);
      if (event.isComplete()) {
        return words.toString();
      }
    }
  }
}
