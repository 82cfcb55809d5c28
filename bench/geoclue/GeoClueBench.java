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
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * The library against one private GeoClue daemon, in one run. Each figure comes from child VMs,
 * so that every run loads the library, connects and creates its client anew:
 *
 * <ul>
 *   <li>first fix: our first candidate in a fresh VM (nativeStart to onNativeCandidate) in pairs
 *       with the floor client (floor_geoclue.cpp: the same conversation with sd-bus alone, opening
 *       the bus to its first fix), and beside the daemon's demo client where-am-i (process start to
 *       its first location line), the daemon let go idle before each, so each starts its source
 *       cold; then the later requests of our VM;
 *   <li>RSS added at load and after the first request, against a build without a location service;
 *   <li>bus messages our connection sends, per fix and for the first request (dbus-monitor);
 *   <li>threads added, and those still there once the library is idle;
 *   <li>1,000 concurrent requests: every one normal, and the slowest.
 * </ul>
 *
 * <p>Prints "ROW\tfigure\tvalue\tunit\tfloor\tratio\tgoal" lines, as the benchmark table takes them.
 *
 * <p>usage: GeoClueBench RUNS AGENT_SOCKET BUS_ADDRESS JAVA LIBRARY_DIR BASELINE_DIR CLASSPATH
 * FLOOR_CLIENT, or
 * GeoClueBench child MODE (in a child VM)
 */
public final class GeoClueBench {
  private static final String WHERE_AM_I = "/usr/libexec/geoclue-2.0/demos/where-am-i";
  private static final String SERVICE_THREAD = "orvane-geoclue";
  private static final long WAIT_MS = 30_000;
  private static final int LATER_REQUESTS = 21;
  private static final int CONCURRENT = 1_000;
  /** Beyond the library's idle stop and its pool's idle timeout. */
  private static final long SETTLE_MS = 15_000;

  private GeoClueBench() {}

  public static void main(String[] args) throws Exception {
    if (args[0].equals("child")) {
      child(args[1]);
      return;
    }
    int runs = Integer.parseInt(args[0]);
    String agent = args[1];
    String bus = args[2];
    String java = args[3];
    String library = args[4];
    String baseline = args[5];
    String classPath = args[6];
    String floorClient = args[7];

    List<Double> whereAmI = new ArrayList<>();
    List<Double> floor = new ArrayList<>();
    List<Double> cold = new ArrayList<>();
    List<Double> floorRatios = new ArrayList<>();
    List<Double> later = new ArrayList<>();
    for (int i = 0; i < runs; i++) {
      idle(agent);
      whereAmI.add(whereAmI());
      // Pairs of alternating order, each run against a daemon with no client.
      double floorMs = 0;
      double coldMs = 0;
      for (int turn = 0; turn < 2; turn++) {
        idle(agent);
        if ((turn == 0) == (i % 2 == 0)) {
          floorMs = floorClient(floorClient);
        } else {
          Map<String, List<Double>> first = child(java, library, classPath, "first");
          coldMs = first.get("cold").get(0);
          later.addAll(first.get("later"));
        }
      }
      floor.add(floorMs);
      cold.add(coldMs);
      floorRatios.add(coldMs / floorMs);
    }
    idle(agent);
    double where = median(whereAmI);
    row("first candidate, fresh VM, vs the floor client (sd-bus alone, the same conversation) to"
        + " its first fix (median of " + runs + " pairs' ratios)",
        median(cold), "ms", median(floor), median(floorRatios), "<= 2");
    row("first candidate, fresh VM, vs where-am-i to its first fix (medians of " + runs + ")",
        median(cold), "ms", where, median(cold) / where, "<= 0.5");
    row("later requests, client running: nativeStart to first candidate (median of "
        + later.size() + ")", median(later), "ms", Double.NaN, Double.NaN, "<= 1 ms");
    info("where-am-i min/max %.2f/%.2f ms; ours cold min/max %.2f/%.2f ms", min(whereAmI),
        max(whereAmI), min(cold), max(cold));

    List<Double> loadOurs = new ArrayList<>();
    List<Double> firstOurs = new ArrayList<>();
    List<Double> loadBase = new ArrayList<>();
    List<Double> firstBase = new ArrayList<>();
    for (int i = 0; i < runs; i++) {
      Map<String, List<Double>> ours = child(java, library, classPath, "rss");
      loadOurs.addAll(ours.get("load"));
      firstOurs.addAll(ours.get("first"));
      Map<String, List<Double>> base = child(java, baseline, classPath, "rss");
      loadBase.addAll(base.get("load"));
      firstBase.addAll(base.get("first"));
      idle(agent);
    }
    row("RSS added at load, vs a build without a location service (medians of " + runs + ")",
        median(loadOurs) - median(loadBase), "KiB", Double.NaN, Double.NaN, "-");
    row("RSS added after the first request, vs a build without a location service",
        median(firstOurs) - median(firstBase), "KiB", Double.NaN, Double.NaN, "-");

    Monitor monitor = Monitor.start(bus);
    Map<String, List<Double>> held = child(java, library, classPath, "threads");
    monitor.stop(Path.of(System.getProperty("orvane.bench.out", "."), "monitor.log"));
    row("bus messages sent per fix (GetAll calls / LocationUpdated signals)",
        monitor.perFix(), "", Double.NaN, Double.NaN, "1");
    row("bus calls of one client's life but the fixes' (connect, start, idle stop)", monitor.sent(), "",
        Double.NaN, Double.NaN, "-");
    row("threads of the library after the first request", held.get("during").get(0), "",
        Double.NaN, Double.NaN, "-");
    row("threads of the library still there when idle", held.get("idle").get(0), "", Double.NaN,
        Double.NaN, "0");
    Map<String, List<Double>> heldBase = child(java, baseline, classPath, "threads");
    double added = held.get("after").get(0) - held.get("before").get(0);
    double addedBase = heldBase.get("after").get(0) - heldBase.get("before").get(0);
    row("VM threads added, 15 s after the first request, vs a build without a location service",
        added - addedBase, "", Double.NaN, Double.NaN, "0");
    info("VM threads before/after: ours %.0f/%.0f, without a location service %.0f/%.0f",
        held.get("before").get(0), held.get("after").get(0), heldBase.get("before").get(0),
        heldBase.get("after").get(0));

    idle(agent);
    Map<String, List<Double>> many = child(java, library, classPath, "concurrent");
    row(CONCURRENT + " concurrent requests: slowest, nativeStart to its completion",
        many.get("slowest").get(0), "ms", Double.NaN, Double.NaN, "all normal");
    info("%s concurrent requests: %.0f normal", CONCURRENT, many.get("normal").get(0));
    if (many.get("normal").get(0) != CONCURRENT) {
      throw new IllegalStateException("not every concurrent request was normal");
    }
  }

  // ---- the parent's helpers ----

  private static void row(String figure, double value, String unit, double floor, double ratio,
      String goal) {
    System.out.printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s%n", figure, format(value), unit,
        Double.isNaN(floor) ? "-" : format(floor), Double.isNaN(ratio) ? "-" : format(ratio),
        goal);
  }

  private static void info(String format, Object... args) {
    System.out.println("INFO\t" + String.format(format, args));
  }

  private static String format(double value) {
    return value == Math.rint(value) && Math.abs(value) >= 10
        ? String.format("%,.0f", value)
        : String.format("%.2f", value);
  }

  private static double median(List<Double> values) {
    List<Double> sorted = new ArrayList<>(values);
    Collections.sort(sorted);
    int n = sorted.size();
    return n % 2 == 1 ? sorted.get(n / 2) : (sorted.get(n / 2 - 1) + sorted.get(n / 2)) / 2;
  }

  private static double min(List<Double> values) {
    return Collections.min(values);
  }

  private static double max(List<Double> values) {
    return Collections.max(values);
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

  /** The floor client's time from opening the bus to its first fix, in ms. */
  private static double floorClient(String binary) throws IOException, InterruptedException {
    Process process = new ProcessBuilder(binary).redirectErrorStream(true).start();
    String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    if (!process.waitFor(WAIT_MS, TimeUnit.MILLISECONDS) || process.exitValue() != 0) {
      throw new IllegalStateException("the floor client failed: " + output.trim());
    }
    for (String field : output.trim().split("\\s+")) {
      if (field.startsWith("fix_us=")) {
        return Long.parseLong(field.substring("fix_us=".length())) / 1e3;
      }
    }
    throw new IllegalStateException("the floor client printed no time: " + output.trim());
  }

  /** A child VM in MODE; its "key value" lines, by key. */
  private static Map<String, List<Double>> child(
      String java, String libraryDir, String classPath, String mode)
      throws IOException, InterruptedException {
    Process process =
        new ProcessBuilder(
                java, "-Djava.library.path=" + libraryDir, "-cp", classPath,
                GeoClueBench.class.getName(), "child", mode)
            .redirectErrorStream(true)
            .start();
    Map<String, List<Double>> values = new HashMap<>();
    List<String> other = new ArrayList<>();
    try (BufferedReader out =
        new BufferedReader(
            new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
      for (String line = out.readLine(); line != null; line = out.readLine()) {
        String[] fields = line.split(" ");
        if (fields.length == 3 && fields[0].equals("=")) {
          values.computeIfAbsent(fields[1], k -> new ArrayList<>()).add(Double.parseDouble(fields[2]));
        } else {
          other.add(line);
        }
      }
    }
    if (!process.waitFor(120, TimeUnit.SECONDS) || process.exitValue() != 0) {
      throw new IllegalStateException("the child run " + mode + " failed: " + other);
    }
    return values;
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

  /** dbus-monitor on the private bus: what one connection sends, once the client exists. */
  static final class Monitor {
    private final Process process;
    private final List<String> lines = Collections.synchronizedList(new ArrayList<>());
    private final Thread reader;

    private Monitor(Process process) {
      this.process = process;
      this.reader = new Thread(this::read, "dbus-monitor reader");
    }

    static Monitor start(String address) throws Exception {
      Process process =
          new ProcessBuilder("stdbuf", "-o0", "dbus-monitor", "--address", address)
              .redirectErrorStream(true)
              .start();
      Monitor monitor = new Monitor(process);
      monitor.reader.start();
      // Monitoring has begun once the monitor reports its own name.
      long deadline = System.nanoTime() + WAIT_MS * 1_000_000;
      while (monitor.lines.stream().noneMatch(l -> l.contains("NameAcquired") || l.contains("NameLost"))) {
        if (System.nanoTime() > deadline || !process.isAlive()) {
          throw new IllegalStateException("dbus-monitor did not start: " + monitor.lines);
        }
        Thread.sleep(10);
      }
      return monitor;
    }

    private void read() {
      try (BufferedReader out =
          new BufferedReader(
              new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
        for (String line = out.readLine(); line != null; line = out.readLine()) {
          lines.add(line);
        }
      } catch (IOException ended) {
        // the monitor was stopped
      }
    }

    /** Stops it and keeps what it saw in `log`. */
    void stop(Path log) throws InterruptedException, IOException {
      Thread.sleep(200); // bounded: lets the last messages through the monitor
      process.destroy();
      process.waitFor(WAIT_MS, TimeUnit.MILLISECONDS);
      reader.join(WAIT_MS);
      synchronized (lines) {
        Files.write(log, lines);
      }
    }

    /** Our connection: the one that asked for a client. */
    private String ours() {
      synchronized (lines) {
        for (String line : lines) {
          if (line.startsWith("method call") && line.contains("member=GetClient")) {
            return field(line, "sender");
          }
        }
      }
      throw new IllegalStateException("no GetClient seen");
    }

    private static String field(String line, String name) {
      int at = line.indexOf(name + "=");
      int end = line.indexOf(' ', at);
      return line.substring(at + name.length() + 1, end < 0 ? line.length() : end);
    }

    private long count(String kind, String sender, String member) {
      synchronized (lines) {
        return lines.stream()
            .filter(l -> l.startsWith(kind))
            .filter(l -> sender == null || sender.equals(field(l, "sender")))
            .filter(l -> member == null || l.contains("member=" + member))
            .count();
      }
    }

    double perFix() {
      long updates = count("signal", null, "LocationUpdated");
      long reads = count("method call", ours(), "GetAll");
      if (updates == 0) {
        throw new IllegalStateException("no LocationUpdated seen");
      }
      return (double) reads / updates;
    }

    /** What our connection sent apart from the GetAll of each fix. */
    double sent() {
      String ours = ours();
      return count("method call", ours, null) - count("method call", ours, "GetAll");
    }
  }

  // ---- the child VMs ----

  private static void child(String mode) throws Exception {
    // The collector starts its worker threads at its first collection: done
    // here, so that the count before and after holds the same ones.
    System.gc();
    long before = threads(false);
    long rssBefore = rssKiB();
    System.loadLibrary("orvane_location");
    long rssLoaded = rssKiB();
    switch (mode) {
      case "first" -> {
        value("cold", firstCandidate("cold", true));
        for (int i = 0; i < LATER_REQUESTS; i++) {
          value("later", firstCandidate("later" + i, false));
        }
      }
      case "rss" -> {
        awaitComplete(start("rss"));
        value("load", rssLoaded - rssBefore);
        value("first", rssKiB() - rssBefore);
      }
      case "threads" -> {
        JniNativeLocationBackend backend = start("threads");
        long done = awaitComplete(backend).nanos;
        value("during", threads(true));
        // The idle stop, then the pool's idle timeout.
        awaitCondition(() -> threads(true) == 0, 30_000);
        value("idle", threads(true));
        // As long for every library: beyond the pool's idle timeout after the request.
        long settled = done + SETTLE_MS * 1_000_000;
        while (System.nanoTime() < settled) {
          Thread.sleep(10);
        }
        value("before", before);
        value("after", threads(false));
        System.out.println("threads now: " + threadNames());
      }
      case "concurrent" -> {
        List<JniNativeLocationBackend> backends = new ArrayList<>();
        List<Long> starts = new ArrayList<>();
        for (int i = 0; i < CONCURRENT; i++) {
          JniNativeLocationBackend backend = new JniNativeLocationBackend();
          starts.add(System.nanoTime());
          backend.nativeStart("c" + i, 10_000);
          backends.add(backend);
        }
        double slowest = 0;
        int normal = 0;
        for (int i = 0; i < CONCURRENT; i++) {
          Event done = awaitComplete(backends.get(i));
          slowest = Math.max(slowest, (done.nanos - starts.get(i)) / 1e6);
          StringBuilder words = new StringBuilder();
          for (Event event : backends.get(i).events()) {
            words.append(words.length() == 0 ? "" : " ").append(event.word);
          }
          normal += words.toString().equals("cached fresh timeout") ? 1 : 0;
        }
        value("slowest", slowest);
        value("normal", normal);
      }
      default -> throw new IllegalArgumentException(mode);
    }
  }

  private static void value(String key, double value) {
    System.out.println("= " + key + " " + value);
  }

  private static JniNativeLocationBackend start(String id) {
    JniNativeLocationBackend backend = new JniNativeLocationBackend();
    backend.nativeStart(id, 10_000);
    return backend;
  }

  private static Event awaitComplete(JniNativeLocationBackend backend) throws InterruptedException {
    for (; ; ) {
      Event event = backend.next(WAIT_MS);
      if (event == null) {
        throw new IllegalStateException("no completion: " + backend.events());
      }
      if (event.isComplete()) {
        return event;
      }
    }
  }

  /**
   * nativeStart to the first candidate, in ms; the request is then let finish, or cancelled at
   * once when `finish` is false (its fresh query would wait for the next fix).
   */
  private static double firstCandidate(String id, boolean finish) throws InterruptedException {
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
    backend.nativeStart(id, 10_000);
    if (!first.await(WAIT_MS, TimeUnit.MILLISECONDS)) {
      throw new IllegalStateException("no candidate: " + backend.events());
    }
    if (finish) {
      awaitComplete(backend);
    } else {
      backend.nativeCancel(id);
    }
    return (at[0] - started) / 1e6;
  }

  interface Condition {
    boolean holds() throws IOException;
  }

  private static void awaitCondition(Condition condition, long boundMs) throws Exception {
    long deadline = System.nanoTime() + boundMs * 1_000_000;
    while (!condition.holds() && System.nanoTime() < deadline) {
      Thread.sleep(10);
    }
  }

  /** Threads of this process: all, or those named like the library's service thread. */
  private static long threads(boolean oursOnly) throws IOException {
    try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
      return tasks
          .filter(
              task -> {
                if (!oursOnly) {
                  return true;
                }
                try {
                  return Files.readString(task.resolve("comm")).trim().equals(SERVICE_THREAD);
                } catch (IOException ended) {
                  return false;
                }
              })
          .count();
    }
  }

  /** The names of this process's threads, for the record. */
  private static List<String> threadNames() throws IOException {
    try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
      return tasks
          .map(
              task -> {
                try {
                  return Files.readString(task.resolve("comm")).trim();
                } catch (IOException ended) {
                  return "?";
                }
              })
          .sorted()
          .toList();
    }
  }

  private static long rssKiB() throws IOException {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) {
        return Long.parseLong(line.replaceAll("[^0-9]", ""));
      }
    }
    throw new IllegalStateException("no VmRSS");
  }
}
