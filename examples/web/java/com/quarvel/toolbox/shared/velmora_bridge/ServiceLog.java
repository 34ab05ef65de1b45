package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.PrintStream;
import java.util.ArrayDeque;

/**
 * The service's lines for the operator (on standard error), which no request waits for: a line is
 * queued, within {@link #QUEUE_LINES}, and written by a daemon thread of this log's own, so that an
 * output nobody reads holds up nothing but that thread. A line that finds the queue full is dropped
 * and counted ({@link #dropped()}); once the output takes lines again, a line says how many were
 * lost. Every line is escaped and cut ({@link #escaped}), since some hold what a client sent (a
 * request's path): no text can begin a line of its own or drive the operator's terminal.
 *
 * <p>Every method may be called from any thread.
 */
final class ServiceLog {
    /** Lines that may wait for the output. */
    static final int QUEUE_LINES = 64;
    /** Characters of one line kept, escapes counted. */
    static final int LINE_CHARS = 400;

    private final PrintStream out;
    private final String threadName;
    // Guarded by this.
    private final ArrayDeque<String> lines = new ArrayDeque<>();
    private long dropped;
    private long droppedSinceTold;
    private boolean writing;
    private boolean stopped;
    private Thread writer;

    /** A log that writes to the stream from a daemon thread of the given name. */
    ServiceLog(PrintStream out, String threadName) {
        this.out = out;
        this.threadName = threadName;
    }

    /** Queues a line (escaped and cut); never waits for the output. */
    synchronized void line(String text) {
        if (stopped) {
            return;
        }
        if (lines.size() >= QUEUE_LINES) {
            ++dropped;
            ++droppedSinceTold;
            return;
        }
        if (droppedSinceTold > 0) {
            // Where the lines went missing, in their place; one line over the bound at most.
            lines.addLast("velmora-web: " + droppedSinceTold
                    + " lines of the log dropped: the output took nothing");
            droppedSinceTold = 0;
        }
        lines.addLast(escaped(text, LINE_CHARS));
        if (writer == null) {
            writer = new Thread(this::writeLines, threadName);
            writer.setDaemon(true);
            writer.start();
        }
        notifyAll();
    }

    /** Lines dropped so far because the output took nothing. */
    synchronized long dropped() {
        return dropped;
    }

    /** Waits, at most the given time, until every line queued so far is written; false if not. */
    synchronized boolean flush(long millis) {
        long deadline = System.nanoTime() + millis * 1_000_000;
        while (!lines.isEmpty() || writing) {
            long left = (deadline - System.nanoTime()) / 1_000_000;
            if (left <= 0) {
                return false;
            }
            try {
                wait(left);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return false;
            }
        }
        return true;
    }

    /** Ends the writer once the lines queued so far are written; later lines are ignored. */
    synchronized void stop() {
        stopped = true;
        notifyAll();
    }

    private void writeLines() {
        while (true) {
            String text;
            synchronized (this) {
                writing = false;
                notifyAll();
                while (lines.isEmpty() && !stopped) {
                    try {
                        wait();
                    } catch (InterruptedException e) {
                        return;
                    }
                }
                if (lines.isEmpty()) {
                    return;
                }
                text = lines.pollFirst();
                writing = true;
            }
            out.println(text);
            out.flush();
        }
    }

    /**
     * The text with its control characters (C0, DEL, C1), the characters that break a line or
     * change the order in which a terminal shows text, and unpaired surrogates escaped as \n,
     * \r, \t, \e or backslash-u and four hex digits, backslashes doubled; at most limit
     * characters of it, followed, when it was cut, by " ... (N characters)".
     */
    static String escaped(String text, int limit) {
        StringBuilder out = new StringBuilder(Math.min(text.length(), limit) + 16);
        for (int i = 0; i < text.length(); ++i) {
            char c = text.charAt(i);
            String piece;
            if (c == '\\') {
                piece = "\\\\";
            } else if (c == '\n') {
                piece = "\\n";
            } else if (c == '\r') {
                piece = "\\r";
            } else if (c == '\t') {
                piece = "\\t";
            } else if (c == 0x1B) {
                piece = "\\e";
            } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E
                    || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)
                    || (Character.isSurrogate(c) && !(Character.isHighSurrogate(c)
                            && i + 1 < text.length()
                            && Character.isLowSurrogate(text.charAt(i + 1))))) {
                piece = String.format("\\u%04x", (int) c);
            } else if (Character.isHighSurrogate(c)) {
                piece = text.substring(i, i + 2);
            } else {
                piece = String.valueOf(c);
            }
            if (out.length() + piece.length() > limit) {
                return out.append(" ... (").append(text.length()).append(" characters)")
                        .toString();
            }
            out.append(piece);
            if (piece.length() == 2 && Character.isHighSurrogate(piece.charAt(0))) {
                ++i;
            }
        }
        return out.toString();
    }
}
