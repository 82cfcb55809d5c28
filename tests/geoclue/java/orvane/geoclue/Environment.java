package orvane.geoclue;

import static orvane.test.Suite.check;
import static orvane.test.Suite.failure;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * The private GeoClue environment a case runs against: the fixes the feeder sent, and the
 * control sockets of the agent and the feeder.
 */
final class Environment {
  /**
   * One fix as the feeder encoded it: the time it stamped (its receiver's clock, which may be
   * offset from ours), the degrees, and when it was sent by our clock.
   */
  record Fed(long unixSeconds, double latitude, double longitude, long sentMillis) {}

  /** Accuracy the daemon derives from the HDOP the feeder sends (2.5). */
  static final double FED_ACCURACY = 3.0;

  /** Latitude and longitude differ from the feed by no more than rounding. */
  static final double DEGREE_TOLERANCE = 1e-9;

  private final Path dir;

  Environment(Path dir) {
    this.dir = dir;
  }

  List<Fed> fed() throws IOException {
    List<Fed> fixes = new ArrayList<>();
    Path log = dir.resolve("fed.log");
    if (!Files.exists(log)) {
      return fixes;
    }
    for (String line : Files.readAllLines(log)) {
      String[] fields = line.trim().split("\\s+");
      if (fields.length == 4) {
        fixes.add(
            new Fed(
                Long.parseLong(fields[0]),
                Double.parseDouble(fields[1]),
                Double.parseDouble(fields[2]),
                Long.parseLong(fields[3])));
      }
    }
    return fixes;
  }

  /** Asks the agent; returns its reply line. */
  String agent(String command) throws IOException {
    return ask(dir.resolve("agent.ctl"), command);
  }

  /** Runs a command of the environment script on this environment; fails if it fails. */
  void script(String command) throws IOException, InterruptedException {
    String script = System.getenv("ORVANE_GEOCLUE_ENV_SCRIPT");
    check(script != null, "ORVANE_GEOCLUE_ENV_SCRIPT is not set");
    ProcessBuilder builder = new ProcessBuilder(script, command, dir.toString());
    // A sanitizer runtime preloaded into the VM is not for the service's processes; the run's
    // own preload (libfaketime under a faked date) is.
    String runPreload = System.getenv("ORVANE_RUN_PRELOAD");
    if (runPreload == null || runPreload.isEmpty()) {
      builder.environment().remove("LD_PRELOAD");
    } else {
      builder.environment().put("LD_PRELOAD", runPreload);
    }
    Process process = builder.redirectErrorStream(true).start();
    String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    int status = process.waitFor();
    check(status == 0, "geoclue-env.sh %s failed (%d): %s", command, status, output);
  }

  /** Asks the feeder; returns its reply line. */
  String feeder(String command) throws IOException {
    return ask(dir.resolve("feeder.ctl"), command);
  }

  /** Sends one command line and waits, within the fixture bound, for the one reply line. */
  private static String ask(Path socket, String command) throws IOException {
    try (SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
        Selector selector = Selector.open()) {
      channel.connect(UnixDomainSocketAddress.of(socket));
      channel.write(ByteBuffer.wrap((command + "\n").getBytes(StandardCharsets.UTF_8)));
      channel.configureBlocking(false);
      channel.register(selector, SelectionKey.OP_READ);
      ByteBuffer buffer = ByteBuffer.allocate(256);
      StringBuilder reply = new StringBuilder();
      long deadline = System.nanoTime() + orvane.test.Fixture.WAIT_MS * 1_000_000;
      for (; ; ) {
        long left = (deadline - System.nanoTime()) / 1_000_000;
        check(left > 0, "no reply to '%s' from %s within %d ms", command, socket, orvane.test.Fixture.WAIT_MS);
        selector.select(left);
        buffer.clear();
        int read = channel.read(buffer);
        if (read < 0) {
          throw failure("%s closed before replying to '%s'", socket, command);
        }
        reply.append(new String(buffer.array(), 0, read, StandardCharsets.UTF_8));
        int end = reply.indexOf("\n");
        if (end >= 0) {
          return reply.substring(0, end);
        }
      }
    }
  }
}
