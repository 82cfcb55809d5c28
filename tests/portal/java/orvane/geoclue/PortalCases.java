package orvane.geoclue;

import static orvane.test.Suite.check;
import static orvane.test.Suite.equal;
import static orvane.test.Suite.failure;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend.Event;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import orvane.test.Fixture;
import orvane.test.Suite;

/**
 * Requests through the production library against the desktop portal of a private environment
 * (scripts/portal-env.sh), mostly from inside a sandbox with no system bus, so that the portal
 * is the library's only way to GeoClue. The first argument names the group, the second the
 * environment's directory. Environment commands (killing the portal, say) go through the
 * environment script named in ORVANE_GEOCLUE_ENV_SCRIPT, here the sandbox's driver.
 */
public final class PortalCases {
  /** A request's budget where the budget itself is not what a case looks at. */
  private static final long BUDGET_MS = 10_000;

  /** No portal on the session bus: the request must be over within this. */
  private static final long ABSENT_BOUND_MS = 1_000;

  private PortalCases() {}

  /** The portal's side of the environment: the permission dialog and the calls it took. */
  static final class Portal {
    private final Path dir;

    Portal(Path dir) {
      this.dir = dir;
    }

    /** How many permission dialogs were asked for. */
    long dialogs() throws IOException {
      return Files.readAllLines(dir.resolve("dialogs.log")).stream()
          .filter(line -> line.startsWith("dialog "))
          .count();
    }

    /** How many calls of MEMBER (interface.member) the portal was sent. */
    long calls(String interfaceName, String member) {
      try {
        return Files.readAllLines(dir.resolve("calls.log")).stream()
            .map(line -> line.split("\t"))
            .filter(f -> f.length >= 8 && f[0].equals("mc") && f[6].equals(interfaceName) && f[7].equals(member))
            .count();
      } catch (IOException e) {
        throw new UncheckedIOException(e);
      }
    }

    long sessionsCreated() {
      return calls("org.freedesktop.portal.Location", "CreateSession");
    }

    long sessionsClosed() {
      return calls("org.freedesktop.portal.Session", "Close");
    }

    /** Waits until every session the library created is closed again. */
    void awaitSessionsClosed(String when) throws InterruptedException {
      Fixture.awaitCondition(
          () -> sessionsClosed() >= sessionsCreated(), "every portal session closed " + when);
    }

    /** Asks the permission dialog; returns its reply line. */
    String access(String command) throws IOException {
      try (SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
          Selector selector = Selector.open()) {
        channel.connect(UnixDomainSocketAddress.of(dir.resolve("access.ctl")));
        channel.write(ByteBuffer.wrap((command + "\n").getBytes(StandardCharsets.UTF_8)));
        channel.configureBlocking(false);
        channel.register(selector, SelectionKey.OP_READ);
        ByteBuffer buffer = ByteBuffer.allocate(256);
        StringBuilder reply = new StringBuilder();
        long deadline = System.nanoTime() + Fixture.WAIT_MS * 1_000_000;
        while (reply.indexOf("\n") < 0) {
          long left = (deadline - System.nanoTime()) / 1_000_000;
          check(left > 0, "no reply to '%s' within %d ms", command, Fixture.WAIT_MS);
          selector.select(left);
          buffer.clear();
          int read = channel.read(buffer);
          if (read < 0) {
            throw failure("the dialog closed before replying to '%s'", command);
          }
          reply.append(new String(buffer.array(), 0, read, StandardCharsets.UTF_8));
        }
        return reply.substring(0, reply.indexOf("\n"));
      }
    }
  }

  public static void main(String[] args) throws Exception {
    System.loadLibrary("orvane_location");
    String group = args[0];
    Path dir = Path.of(args[1]);
    Portal portal = new Portal(dir);
    // The fixes fed, and the feeder, are the GeoClue environment's behind the portal.
    Environment geoclue = new Environment(dir.resolve("sys"));
    // Environment commands name the portal environment itself.
    Environment driver = new Environment(dir);
    Suite suite = new Suite("portal." + group);
    if (System.getenv("ORVANE_FAKED_FROM") != null) {
      suite.test("services_clock_shows_the_faked_date", GeoClueCases::expectFakedDate);
    }
    switch (group) {
      case "grant" -> {
        suite.test("granted_once_then_stored", () -> granted(geoclue, portal));
        suite.test("concurrent_requests", () -> GeoClueCases.concurrent(geoclue));
      }
      case "deny" -> suite.test("refused_then_stored_refusal", () -> refused(portal));
      case "no_geoclue" -> suite.test("unavailable_within_the_budget", () -> noGeoClue(portal));
      case "no_portal" -> suite.test("unavailable_at_once", PortalCases::noPortal);
      case "lockdown" ->
          suite.test("location_switched_off", () -> GeoClueCases.expectOnly(start("l1"), "disabled"));
      case "restart" -> suite.test("portal_killed_during_the_request_comes_back", () -> restart(geoclue, driver, portal));
      case "geoclue_restart" ->
          suite.test("geoclue_restarted_behind_the_portal", () -> geoclueRestart(geoclue, driver, portal));
      case "cancel_dialog" -> suite.test("cancel_while_the_dialog_is_open", () -> cancelInDialog(geoclue, portal));
      case "cancel_fresh" -> suite.test("cancel_during_the_fresh_wait", () -> cancelFresh(geoclue, portal));
      case "host" -> suite.test("host_application_goes_to_geoclue", () -> host(geoclue, portal));
      default -> throw new IllegalArgumentException("no group " + group);
    }
    suite.exit();
  }

  static GeoClueCases.Request start(String id) {
    return GeoClueCases.start(id, BUDGET_MS);
  }

  static void granted(Environment geoclue, Portal portal) throws Exception {
    GeoClueCases.expectNormal(geoclue, start("g1"));
    equal(1L, portal.dialogs(), "dialogs for the first request");
    GeoClueCases.expectNormal(geoclue, start("g2"));
    equal(1L, portal.dialogs(), "dialogs once the grant is stored");
    portal.awaitSessionsClosed("after two requests");
  }

  static void refused(Portal portal) throws Exception {
    GeoClueCases.expectOnly(start("n1"), "denied");
    equal(1L, portal.dialogs(), "dialogs for the first request");
    GeoClueCases.expectOnly(start("n2"), "denied");
    equal(1L, portal.dialogs(), "dialogs once the refusal is stored");
  }

  static void noGeoClue(Portal portal) throws Exception {
    GeoClueCases.Request request = start("u1");
    GeoClueCases.expectOnly(request, "unavailable");
    check(portal.sessionsCreated() > 0, "the request never asked the portal");
    long ms = (request.recorder().events().get(0).nanos - request.startNanos()) / 1_000_000;
    System.out.printf("  unavailable after %d ms%n", ms);
    check(ms < BUDGET_MS, "unavailable only after %d ms, beyond the budget", ms);
  }

  static void noPortal() throws Exception {
    GeoClueCases.Request request = start("a1");
    GeoClueCases.expectOnly(request, "unavailable");
    long ms = (request.recorder().events().get(0).nanos - request.startNanos()) / 1_000_000;
    System.out.printf("  unavailable after %d ms%n", ms);
    check(ms < ABSENT_BOUND_MS, "unavailable only after %d ms", ms);
  }

  static void restart(Environment geoclue, Environment driver, Portal portal) throws Exception {
    // The grant stored and a fix known; then nothing new is fed until the portal is back, so the
    // fresh fix can only come through the new portal.
    GeoClueCases.expectNormal(geoclue, start("k0"));
    equal("ok", geoclue.feeder("pause"), "feeder");
    GeoClueCases.Request request = GeoClueCases.start("k1", 15_000);
    GeoClueCases.Recorder recorder = request.recorder();
    Event cached = recorder.next();
    equal("cached", cached.word, "first callback");
    driver.script("kill-portal");
    driver.script("start-portal");
    equal("ok", geoclue.feeder("resume"), "feeder");
    Event fresh = recorder.next();
    recorder.next();
    equal("cached fresh timeout", Fixture.words(recorder.events()), "callbacks");
    check(
        GeoClueCases.expectFed(geoclue, fresh) > GeoClueCases.expectFed(geoclue, cached),
        "the fresh fix is no later than the cached");
    request.awaitReleased();
    recorder.expectNoMore();
  }

  static void geoclueRestart(Environment geoclue, Environment driver, Portal portal)
      throws Exception {
    GeoClueCases.expectNormal(geoclue, start("q0"));
    // The portal keeps our session, but its GeoClue client went with the daemon.
    driver.script("kill-daemon");
    driver.script("start-daemon");
    GeoClueCases.expectNormal(geoclue, start("q1"));
    check(portal.sessionsCreated() >= 2, "the silent session was never replaced");
    equal(1L, portal.dialogs(), "dialogs once the grant is stored");
    portal.awaitSessionsClosed("after the restart");
  }

  static void cancelInDialog(Environment geoclue, Portal portal) throws Exception {
    GeoClueCases.Request request = start("c1");
    check(portal.access("wait-dialog").startsWith("dialog "), "no dialog");
    request.cancel();
    // The last request waiting for it gone, the dialog leaves the screen.
    equal("closed 1", portal.access("wait-closed"), "the dialog after the cancel");
    portal.awaitSessionsClosed("after the cancel");
    request.awaitReleased();
    request.recorder().expectNoMore();
    equal("", Fixture.words(request.recorder().events()), "callbacks after nativeCancel");
    // Nobody answered it: the next request asks again, and a grant serves it.
    GeoClueCases.Request next = start("c2");
    check(portal.access("wait-dialog").startsWith("dialog "), "no dialog for the next request");
    equal("answered 1", portal.access("answer grant"), "dialog");
    GeoClueCases.expectNormal(geoclue, next);
  }

  static void cancelFresh(Environment geoclue, Portal portal) throws Exception {
    // One fix is fed in all: it answers the cached query, and the fresh one waits.
    GeoClueCases.Request request = GeoClueCases.start("c3", 60_000);
    GeoClueCases.expectFed(geoclue, request.recorder().next());
    GeoClueCases.cancelUntilReleased(request);
    portal.awaitSessionsClosed("after the cancel");
    request.recorder().expectNoMore();
    equal("cached", Fixture.words(request.recorder().events()), "callbacks");
  }

  static void host(Environment geoclue, Portal portal) throws Exception {
    GeoClueCases.expectNormal(geoclue, start("h1"));
    equal(0L, portal.sessionsCreated(), "portal sessions of a host application");
    equal(0L, portal.dialogs(), "dialogs");
  }
}
