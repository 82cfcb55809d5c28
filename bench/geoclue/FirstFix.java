package orvane.bench;

import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend;
import com.velqor.k207.browser.attendance.location.JniNativeLocationBackend.Event;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * Time to first fix against one GeoClue daemon, measured in one run: the daemon's demo client
 * where-am-i (process start to its first location line) beside our library (nativeStart to the
 * first onNativeCandidate, in a fresh VM each time so that each run connects and creates its
 * client anew). Between runs the daemon is let go idle, so every run starts its source cold.
 *
 * <p>usage: FirstFix RUNS AGENT_SOCKET JAVA LIBRARY_DIR CLASSPATH, or FirstFix ours (a child run)
 */
public final class FirstFix {
  private static final String WHERE_AM_I = "/usr/libexec/geoclue-2.0/demos/where-am-i";
  private static final long WAIT_MS = 30_000;

  private FirstFix() {}

  public static void main(String[] args) throws Exception {
    if (args[0].equals("ours")) {
      ours();
      return;
    }
    int runs = Integer.parseInt(args[0]);
    String agent = args[1];
    List<Double> whereAmI = new ArrayList<>();
    List<Double> cold = new ArrayList<>();
    List<Double> warm = new ArrayList<>();
    for (int i = 0; i < runs; i++) {
      whereAmI.add(whereAmI());
      idle(agent);
      double[] ours = oursInChild(args[2], args[3], args[4]);
      cold.add(ours[0]);
      warm.add(ours[1]);
      idle(agent);
    }
    System.out.printf("first fix over %d runs each (ms): median   min     max%n", runs);
    report("where-am-i, process start to first fix ", whereAmI);
    report("ours, nativeStart to first candidate   ", cold);
    report("ours, next request, client running     ", warm);
    System.out.printf(
        "ratio ours / where-am-i (medians): %.2f%n", median(cold) / median(whereAmI));
  }

  private static void report(String what, List<Double> ms) {
    List<Double> sorted = new ArrayList<>(ms);
    Collections.sort(sorted);
    System.out.printf(
        "  %s %7.2f %7.2f %7.2f%n", what, median(ms), sorted.get(0), sorted.get(sorted.size() - 1));
  }

  private static double median(List<Double> ms) {
    List<Double> sorted = new ArrayList<>(ms);
    Collections.sort(sorted);
    int n = sorted.size();
    return n % 2 == 1 ? sorted.get(n / 2) : (sorted.get(n / 2 - 1) + sorted.get(n / 2)) / 2;
  }

  /** where-am-i, its output unbuffered, until it prints a location. */
  private static double whereAmI() throws IOException, InterruptedException {
    ProcessBuilder builder =
        new ProcessBuilder("stdbuf", "-o0", WHERE_AM_I, "-a", "8", "-t", "30")
            .redirectErrorStream(true);
    long started = System.nanoTime();
    Process process = builder.start();
    try (BufferedReader out =
        new BufferedReader(
            new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
      for (String line = out.readLine(); line != null; line = out.readLine()) {
        if (line.startsWith("New location")) {
          double ms = (System.nanoTime() - started) / 1e6;
          process.destroy();
          process.waitFor(WAIT_MS, TimeUnit.MILLISECONDS);
          return ms;
        }
      }
    }
    process.waitFor(WAIT_MS, TimeUnit.MILLISECONDS);
    throw new IllegalStateException("where-am-i printed no location");
  }

  private static double[] oursInChild(String java, String libraryDir, String classPath)
      throws IOException, InterruptedException {
    Process process =
        new ProcessBuilder(
                java, "-Djava.library.path=" + libraryDir, "-cp", classPath,
                FirstFix.class.getName(), "ours")
            .redirectErrorStream(true)
            .start();
    double[] times = new double[2];
    int seen = 0;
    try (BufferedReader out =
        new BufferedReader(
            new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
      for (String line = out.readLine(); line != null; line = out.readLine()) {
        String[] fields = line.split(" ");
        if (fields.length == 2 && (fields[0].equals("cold") || fields[0].equals("warm"))) {
          times[fields[0].equals("cold") ? 0 : 1] = Double.parseDouble(fields[1]);
          seen++;
        } else {
          System.out.println("child: " + line);
        }
      }
    }
    process.waitFor(WAIT_MS, TimeUnit.MILLISECONDS);
    if (seen != 2 || process.exitValue() != 0) {
      throw new IllegalStateException("the child run failed");
    }
    return times;
  }

  /** In a fresh VM: the first request (connects, creates the client), then one more. */
  private static void ours() throws InterruptedException {
    System.loadLibrary("orvane_location");
    for (String run : new String[] {"cold", "warm"}) {
      JniNativeLocationBackend backend = new JniNativeLocationBackend();
      CountDownLatch first = new CountDownLatch(1);
      long[] at = new long[1];
      backend.setHook(
          (ignored, event) -> {
            if (!event.isComplete() && first.getCount() == 1) {
              at[0] = event.nanos;
              first.countDown();
            }
          });
      long started = System.nanoTime();
      backend.nativeStart(run, 10_000);
      if (!first.await(WAIT_MS, TimeUnit.MILLISECONDS)) {
        throw new IllegalStateException("no candidate: " + backend.events());
      }
      System.out.printf("%s %.3f%n", run, (at[0] - started) / 1e6);
      for (Event event = backend.next(WAIT_MS); event != null && !event.isComplete(); ) {
        event = backend.next(WAIT_MS);
      }
    }
  }

  /** Waits until the daemon has no active client, so the next run starts its source cold. */
  private static void idle(String agentSocket) throws IOException {
    try (SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX)) {
      channel.connect(UnixDomainSocketAddress.of(agentSocket));
      channel.write(ByteBuffer.wrap("wait-in-use no\n".getBytes(StandardCharsets.UTF_8)));
      ByteBuffer reply = ByteBuffer.allocate(64);
      while (reply.position() == 0 || reply.get(reply.position() - 1) != '\n') {
        if (channel.read(reply) < 0) {
          throw new IOException("agent closed the control socket");
        }
      }
    }
  }
}
