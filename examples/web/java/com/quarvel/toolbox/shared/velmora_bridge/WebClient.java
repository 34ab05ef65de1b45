package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayDeque;
import java.util.Set;
import java.util.concurrent.locks.LockSupport;

/**
 * One web client's push stream: a bounded queue of events that publishers fill without ever
 * waiting on the client, and the loop, run on the client's own (daemon) request thread, that drains
 * it into the client's Server-Sent Events stream.
 *
 * <p>When the queue is full the oldest event is dropped; the count of dropped events is sent to the
 * client, as an event named "dropped", before the next events that do reach it.
 */
final class WebClient {
    /**
     * Events a client may have waiting. 65,536 holds 6.5 s of a 10,000 messages per second stream;
     * the events themselves are shared between clients, so a full queue costs a client 256 KiB of
     * references beyond the events that the replay ring and other queues hold anyway.
     */
    static final int QUEUE_CAPACITY = 65_536;

    /** A stream that has had nothing to send for this long gets a comment line. */
    static final long HEARTBEAT_MILLIS = 3_000;

    /** The shortest time between two flushes of one stream. */
    static final long MIN_FLUSH_INTERVAL_NANOS = 1_000_000;

    private static final byte[] HEARTBEAT = ": heartbeat\n\n".getBytes(StandardCharsets.US_ASCII);

    final long id;
    final String label;
    /** The channels the client follows; null for every channel. Never changes. */
    private final Set<String> channels;

    private ArrayDeque<WebEvent> queue = new ArrayDeque<>();
    private ArrayDeque<WebEvent> draining = new ArrayDeque<>();
    private long droppedUnreported;
    private long droppedTotal;
    private long delivered;
    private byte[] pendingControl;
    private boolean closed;

    WebClient(long id, String label, Set<String> channels) {
        this.id = id;
        this.label = label;
        this.channels = channels;
    }

    boolean follows(String channel) {
        return channels == null || channels.contains(channel);
    }

    /** Queues an event for the client, dropping the oldest one when the queue is full. */
    synchronized void enqueue(WebEvent event) {
        if (closed) {
            return;
        }
        if (queue.size() >= QUEUE_CAPACITY) {
            queue.pollFirst();
            ++droppedUnreported;
            ++droppedTotal;
        }
        queue.addLast(event);
        if (queue.size() == 1) {
            notifyAll();
        }
    }

    /** Counts events that the client can no longer be given (a replay gap) as dropped. */
    synchronized void addDropped(long count) {
        droppedUnreported += count;
        droppedTotal += count;
    }

    /** Queues a named control event (no id) to be written before the next batch. */
    synchronized void sendControl(String name, String json) {
        byte[] frame = ("event: " + name + "\ndata: " + json + "\n\n")
                .getBytes(StandardCharsets.UTF_8);
        if (pendingControl == null) {
            pendingControl = frame;
        } else {
            byte[] joined = new byte[pendingControl.length + frame.length];
            System.arraycopy(pendingControl, 0, joined, 0, pendingControl.length);
            System.arraycopy(frame, 0, joined, pendingControl.length, frame.length);
            pendingControl = joined;
        }
        notifyAll();
    }

    /** Ends the stream loop at its next wake-up; later events are ignored. */
    synchronized void close() {
        closed = true;
        notifyAll();
    }

    synchronized String statsJson() {
        return "{\"id\":" + id + ",\"label\":" + quoted(label) + ",\"queued\":" + queue.size()
                + ",\"dropped\":" + droppedTotal + ",\"delivered\":" + delivered + "}";
    }

    private static String quoted(String text) {
        StringBuilder out = new StringBuilder();
        Json.quote(out, text);
        return out.toString();
    }

    /**
     * Writes the stream until the client goes away or the client is closed. Each drained batch is
     * written with one flush; an idle stream gets a heartbeat comment, whose failed write tells a
     * dead client apart.
     *
     * <p>A batch that starts less than {@link #MIN_FLUSH_INTERVAL_NANOS} after the last flush waits
     * for the rest of that interval: a stream that is idle or quiet flushes each message at once,
     * while a busy one sends at most a thousand larger writes a second instead of one small write
     * per message, which would cost the browser's network thread far more.
     */
    void stream(OutputStream body) throws IOException {
        BufferedOutputStream out = new BufferedOutputStream(body, 64 * 1024);
        byte[] idLine = new byte[32];
        long lastFlush = System.nanoTime() - MIN_FLUSH_INTERVAL_NANOS;
        while (true) {
            synchronized (this) {
                long deadline = System.currentTimeMillis() + HEARTBEAT_MILLIS;
                while (!closed && queue.isEmpty() && pendingControl == null
                        && droppedUnreported == 0) {
                    long left = deadline - System.currentTimeMillis();
                    if (left <= 0) {
                        break;
                    }
                    try {
                        wait(left);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                        return;
                    }
                }
                if (closed) {
                    return;
                }
            }
            long sinceFlush = System.nanoTime() - lastFlush;
            if (sinceFlush < MIN_FLUSH_INTERVAL_NANOS) {
                LockSupport.parkNanos(MIN_FLUSH_INTERVAL_NANOS - sinceFlush);
            }
            long dropped;
            byte[] control;
            ArrayDeque<WebEvent> batch;
            synchronized (this) {
                if (closed) {
                    return;
                }
                dropped = droppedUnreported;
                droppedUnreported = 0;
                control = pendingControl;
                pendingControl = null;
                batch = queue;
                queue = draining;
                draining = batch;
                delivered += batch.size();
            }
            if (control != null) {
                out.write(control);
            }
            if (dropped > 0) {
                out.write(("event: dropped\ndata: {\"count\":" + dropped + "}\n\n")
                        .getBytes(StandardCharsets.US_ASCII));
            }
            if (batch.isEmpty() && control == null && dropped == 0) {
                out.write(HEARTBEAT);
            }
            for (WebEvent event; (event = batch.pollFirst()) != null; ) {
                int length = event.writeIdLine(idLine);
                out.write(idLine, 0, length);
                out.write(event.body);
            }
            out.flush();
            lastFlush = System.nanoTime();
        }
    }
}
