package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.ByteArrayOutputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * The service's log alone: a caller never waits for an output that takes nothing, what the queue
 * cannot hold is dropped, counted and told once the output takes lines again, and every line is
 * escaped and cut. A plain main that prints each case and exits with 1 when one failed.
 */
final class ServiceLogTest {
    private interface Case {
        void run() throws Exception;
    }

    public static void main(String[] args) {
        Object[][] cases = {
            {"a log whose output takes nothing never holds up its callers",
                (Case) ServiceLogTest::blockedOutputHoldsNobody},
            {"lines are escaped and cut", (Case) ServiceLogTest::linesAreEscaped},
        };
        int failed = 0;
        for (Object[] each : cases) {
            try {
                ((Case) each[1]).run();
                System.out.println("ok   " + each[0]);
            } catch (Throwable e) {
                ++failed;
                System.out.println("FAIL " + each[0] + ": " + e);
            }
        }
        System.exit(failed == 0 ? 0 : 1);
    }

    private static void check(boolean condition, String what) {
        if (!condition) {
            throw new AssertionError(what);
        }
    }

    /** An output that takes nothing until it is let go, then everything. */
    private static final class HeldOutput extends OutputStream {
        final CountDownLatch letGo = new CountDownLatch(1);
        final ByteArrayOutputStream taken = new ByteArrayOutputStream();

        @Override
        public void write(int b) {
            write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void write(byte[] bytes, int offset, int length) {
            try {
                letGo.await();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return;
            }
            synchronized (taken) {
                taken.write(bytes, offset, length);
            }
        }

        String text() {
            synchronized (taken) {
                return taken.toString(StandardCharsets.UTF_8);
            }
        }
    }

    private static void blockedOutputHoldsNobody() throws Exception {
        HeldOutput held = new HeldOutput();
        ServiceLog log = new ServiceLog(new PrintStream(held, true, StandardCharsets.UTF_8),
                "test-log");
        long started = System.nanoTime();
        for (int i = 0; i < 1000; ++i) {
            log.line("line " + i);
        }
        // A log that waited for its output would never get here; 10 s leaves room for a busy
        // machine.
        long tookMillis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started);
        check(tookMillis < 10_000, "1,000 lines took " + tookMillis + " ms");
        // The writer holds one line, the queue the next ones; the rest are dropped and counted.
        check(log.dropped() >= 1000 - ServiceLog.QUEUE_LINES - 1,
                "dropped " + log.dropped());
        check(!log.flush(100), "a flush that the output does not take gives up");
        held.letGo.countDown();
        check(log.flush(10_000), "everything written once the output takes it");
        log.line("after");
        log.line("again");
        check(log.flush(10_000), "the next lines written, the drops told once");
        String text = held.text();
        check(text.startsWith("line 0\n"), text.substring(0, Math.min(text.length(), 200)));
        check(text.endsWith(" lines of the log dropped: the output took nothing\nafter\nagain\n"), text);
        // Each line written in its order, each drop told where it happened (the writer may take
        // its first line only after some were dropped, so there may be more than one notice), and
        // every line either written or counted.
        long told = 0;
        int written = 0;
        int last = -1;
        for (String each : text.split("\n")) {
            if (each.startsWith("line ")) {
                int number = Integer.parseInt(each.substring("line ".length()));
                check(number > last, "line " + number + " after line " + last);
                last = number;
                ++written;
            } else if (each.startsWith("velmora-web: ")) {
                told += Long.parseLong(each.substring("velmora-web: ".length(),
                        each.indexOf(" lines of the log dropped")));
            } else {
                check(each.equals("after") || each.equals("again"), "an unexpected line: " + each);
            }
        }
        check(told == log.dropped(), "told " + told + " dropped of " + log.dropped());
        check(written + log.dropped() == 1000, written + " written, " + log.dropped() + " dropped");
        log.stop();
    }

    private static void linesAreEscaped() throws Exception {
        String controls = "a\nb\r\t\u001b[2J\u0007\u009b\u202e\\ \ud83c\udf0d \ud800";
        check(ServiceLog.escaped(controls, 400)
                .equals("a\\nb\\r\\t\\e[2J\\u0007\\u009b\\u202e\\\\ \ud83c\udf0d \\ud800"),
                ServiceLog.escaped(controls, 400));
        String cut = ServiceLog.escaped("x".repeat(1000), 400);
        check(cut.equals("x".repeat(400) + " ... (1000 characters)"), cut);
        ByteArrayOutputStream taken = new ByteArrayOutputStream();
        ServiceLog log = new ServiceLog(new PrintStream(taken, true, StandardCharsets.UTF_8),
                "test-log");
        log.line("GET /\nvelmora-web: listening on http://127.0.0.1:1/#token=0");
        check(log.flush(10_000), "written");
        check(taken.toString(StandardCharsets.UTF_8).equals(
                "GET /\\nvelmora-web: listening on http://127.0.0.1:1/#token=0\n"),
                taken.toString(StandardCharsets.UTF_8));
        log.stop();
    }
}
