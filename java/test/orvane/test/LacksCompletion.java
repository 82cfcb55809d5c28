package orvane.test;

import static orvane.test.Fixture.expectWords;
import static orvane.test.Fixture.start;
import static orvane.test.Suite.check;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import java.lang.ref.WeakReference;
import java.lang.reflect.Method;

/**
 * A Java class without onNativeComplete: it gets no completion, no error reaches any caller,
 * and its object is still released. Runs with the variant of the backend class that lacks the
 * method ahead of the test jar on the class path.
 */
public final class LacksCompletion {
  private LacksCompletion() {}

  public static void main(String[] args) {
    Suite suite = new Suite("lacks-completion").afterEach(Fixture::settle);
    suite.test("the backend class lacks onNativeComplete", LacksCompletion::classLacksMethod);
    suite.test("completion on a library thread", () -> released("", "cached fresh"));
    suite.test("refusal inside nativeStart", () -> released("access=Denied", ""));
    suite.test("apartment failure inside nativeStart", () -> released("apartment=E_FAIL", ""));
    suite.test("failure on a library thread", () -> released("fresh=fail:E_FAIL", "cached"));
    suite.exit();
  }

  static void classLacksMethod() {
    for (Class<?> c = JniNativeLocationBackend.class; c != null; c = c.getSuperclass()) {
      for (Method method : c.getDeclaredMethods()) {
        check(
            !method.getName().equals("onNativeComplete"),
            "%s declares %s: put the variant jar first on the class path",
            c.getName(), method);
      }
    }
  }

  static void released(String script, String words) throws Exception {
    WeakReference<JniNativeLocationBackend> ref = startAndForget(script, words);
    Fixture.assertQuiescent();
    Fixture.awaitCollected(ref, "backend without onNativeComplete");
  }

  // A NoSuchMethodError left pending would be thrown out of nativeStart here.
  static WeakReference<JniNativeLocationBackend> startAndForget(String script, String words)
      throws Exception {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    start(backend, script, "lacking", 10_000);
    Fixture.assertQuiescent();
    expectWords(words, backend, "callbacks");
    return new WeakReference<>(backend);
  }
}
