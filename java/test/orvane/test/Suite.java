package orvane.test;

import java.util.ArrayList;
import java.util.List;
import java.util.Objects;

/**
 * Runs the named cases of one test program, with assertions that say what differed. Ends with
 * the line "N passed, M failed"; {@link #exit()} makes a failure the VM's exit status.
 */
public final class Suite {
  /** A case body, or the check run after each case. */
  @FunctionalInterface
  public interface Body {
    void run() throws Exception;
  }

  private final String program;
  private final List<String> failures = new ArrayList<>();
  private int passed;
  private Body afterEach;

  public Suite(String program) {
    this.program = program;
  }

  /** Runs after every case, also a failed one; its failure fails the case. */
  public Suite afterEach(Body check) {
    this.afterEach = check;
    return this;
  }

  public void test(String name, Body body) {
    long started = System.nanoTime();
    Throwable failure = null;
    try {
      body.run();
    } catch (Throwable t) {
      failure = t;
    }
    if (afterEach != null) {
      try {
        afterEach.run();
      } catch (Throwable t) {
        if (failure == null) {
          failure = t;
        } else {
          failure.addSuppressed(t);
        }
      }
    }
    long ms = (System.nanoTime() - started) / 1_000_000;
    if (failure == null) {
      passed++;
      System.out.printf("ok   %s.%s (%d ms)%n", program, name, ms);
    } else {
      failures.add(name);
      System.out.printf("FAIL %s.%s (%d ms)%n", program, name, ms);
      describe(failure, "  ");
    }
    System.out.flush();
  }

  private static void describe(Throwable failure, String indent) {
    if (failure instanceof AssertionError) {
      System.out.println(indent + failure.getMessage());
      for (StackTraceElement frame : failure.getStackTrace()) {
        if (!frame.getClassName().equals(Suite.class.getName())
            && frame.getClassName().startsWith("orvane.test.")) {
          System.out.println(indent + "  at " + frame);
          break;
        }
      }
    } else {
      failure.printStackTrace(System.out);
    }
    for (Throwable suppressed : failure.getSuppressed()) {
      System.out.println(indent + "and then:");
      describe(suppressed, indent + "  ");
    }
  }

  public int failedCount() {
    return failures.size();
  }

  /** Prints the closing line and returns the number of failed cases. */
  public int finish() {
    if (!failures.isEmpty()) {
      System.out.println(program + " failed: " + String.join(", ", failures));
    }
    System.out.printf("%d passed, %d failed%n", passed, failures.size());
    System.out.flush();
    return failures.size();
  }

  public void exit() {
    System.exit(finish() == 0 ? 0 : 1);
  }

  // ---- assertions ----

  public static AssertionError failure(String format, Object... args) {
    return new AssertionError(String.format(format, args));
  }

  public static void check(boolean condition, String format, Object... args) {
    if (!condition) {
      throw failure(format, args);
    }
  }

  public static void equal(Object expected, Object actual, String what) {
    if (!Objects.equals(expected, actual)) {
      throw failure("%s: expected <%s> but was <%s>", what, show(expected), show(actual));
    }
  }

  public static void equal(long expected, long actual, String what) {
    if (expected != actual) {
      throw failure("%s: expected <%d> but was <%d>", what, expected, actual);
    }
  }

  /** Shows control and non-ASCII characters as escapes, so unequal identifiers are readable. */
  public static String show(Object value) {
    if (!(value instanceof String)) {
      return String.valueOf(value);
    }
    StringBuilder text = new StringBuilder();
    for (char c : ((String) value).toCharArray()) {
      if (c >= 0x20 && c < 0x7f) {
        text.append(c);
      } else {
        text.append(String.format("\\u%04x", (int) c));
      }
    }
    return text.toString();
  }
}
