package orvane.geoclue;

import static orvane.test.Suite.equal;

import java.lang.ref.WeakReference;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;
import java.util.concurrent.Callable;
import orvane.test.Fixture;
import orvane.test.Suite;

/**
 * The library outlives the class loader that loaded it: one request from a class loader of its
 * own, the loader collected (the VM then unloads the library), and the VM alive 20 s on while
 * the library's threads end in their time (its service thread after the idle stop, the pool's
 * after their idle timeout). A library that the VM could unmap takes the VM down meanwhile.
 *
 * <p>usage: Unload ENV_DIR INSIDE_JAR
 */
public final class Unload {
  /** Longer than the library's idle stop and its pool threads' idle timeout. */
  private static final long ALIVE_MS = 20_000;

  private Unload() {}

  public static void main(String[] args) throws Exception {
    Suite suite = new Suite("geoclue.unload");
    suite.test("library_outlives_its_class_loader", () -> outlives(Path.of(args[1])));
    suite.exit();
  }

  static void outlives(Path insideJar) throws Exception {
    WeakReference<ClassLoader> loader = requestFromOwnLoader(insideJar);
    Fixture.awaitCollected(loader, "the class loader that loaded the library");
    Thread.sleep(ALIVE_MS); // bounded: shows that nothing brings the VM down
  }

  /** Nothing of the loader is reachable once this returns. */
  @SuppressWarnings("unchecked")
  private static WeakReference<ClassLoader> requestFromOwnLoader(Path insideJar) throws Exception {
    // The platform loader as parent: the test backend on our class path is not seen.
    URLClassLoader loader =
        new URLClassLoader(new URL[] {insideJar.toUri().toURL()}, ClassLoader.getPlatformClassLoader());
    Callable<String> inside =
        (Callable<String>)
            loader.loadClass("orvane.geoclue.unload.Inside").getDeclaredConstructor().newInstance();
    equal("cached fresh timeout", inside.call(), "callbacks of the request");
    loader.close();
    return new WeakReference<>(loader);
  }
}
