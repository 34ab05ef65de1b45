package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.IOException;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;

/**
 * One web client's push stream: a bounded queue of events that publishers fill without ever
 * waiting on the client, and the loop, run on a (daemon) thread of the server's pool, that drains
 * it into the client's stream: a Server-Sent Events response or a WebSocket, each a {@link Sink}.
 *
 * <p>The queue is bounded by count and by bytes, and counts the batch being written as well as the
 * events still waiting. When an event does not fit, the oldest waiting events are dropped until
 * it does; the count of dropped events is sent to the client, as an event named "dropped", before
 * the next events that do reach it. Every byte the queue holds is also charged to a total shared
 * by all clients, which the {@link EventHub} keeps under its own bound.
 */
final class WebClient {
    /** Events a client may hold, waiting or being written: 1.6 s of a 10,000 per second stream. */
    static final int QUEUE_CAPACITY = 16_384;

    /**
     * Bytes a client may hold, by {@link WebEvent#cost}: 64 of the largest messages a page may post.
     * Each client's events are charged in full even when other clients or the replay ring hold the
     * same ones, so the charges bound the memory from above.
     */
    static final long QUEUE_BYTES = 4L * 1024 * 1024;

    /** The most bytes taken from the queue for one write; at least one event is always taken. */
    static final long BATCH_BYTES = 64 * 1024;

    /** A stream that has had nothing to send for this long gets a comment line. */
    static final long HEARTBEAT_MILLIS = 3_000;

    /** The shortest time between two flushes of one stream. */
    static final long MIN_FLUSH_INTERVAL_NANOS = 1_000_000;


    final long id;
    final String label;
    /**
     * The channels the client follows, null for every channel: an unmodifiable set that follow()
     * and leave() replace, read without a lock by publishers.
     */
    private volatile Set<String> channels;
    /** The bytes all clients' queues hold; this client adds and removes its own. */
    private final AtomicLong allQueuesBytes;

    private final ArrayDeque<WebEvent> queue = new ArrayDeque<>();
    private long queuedBytes;
    private int writingCount;
    private long writingBytes;
    private long droppedUnreported;
    private long droppedTotal;
    private long delivered;
    private final List<Control> pendingControl = new ArrayList<>();
    private boolean closed;
    /** "sse" or "ws", for the statistics. */
    final String transport;

    WebClient(long id, String label, Set<String> channels, AtomicLong allQueuesBytes,
            String transport) {
        this.id = id;
        this.label = label;
        this.channels = channels == null ? null : Collections.unmodifiableSet(new HashSet<>(channels));
        this.allQueuesBytes = allQueuesBytes;
        this.transport = transport;
    }

    boolean follows(String channel) {
        Set<String> followed = channels;
        return followed == null || followed.contains(channel);
    }

    /** Whether the client follows every channel (it was opened without a list). */
    boolean followsEvery() {
        return channels == null;
    }

    /**
     * Adds channels to those the client follows (from the next publication on) or removes them;
     * a client that follows every channel keeps doing so. The hub calls it with its lock held,
     * so that no publication sees half a change.
     */
    void changeChannels(Set<String> names, boolean follow) {
        Set<String> followed = channels;
        if (followed == null) {
            return;
        }
        Set<String> changed = new HashSet<>(followed);
        if (follow) {
            changed.addAll(names);
        } else {
            changed.removeAll(names);
        }
        channels = Collections.unmodifiableSet(changed);
    }

    /**
     * Queues an event for the client, dropping the oldest waiting events while the queue would go
     * over either bound; an event that does not fit even then (the batch being written fills the
     * bound, or the event alone is larger) is dropped itself.
     */
    synchronized void enqueue(WebEvent event) {
        if (closed) {
            return;
        }
        while (!queue.isEmpty() && !fits(event)) {
            dropOldestLocked();
        }
        if (!fits(event)) {
            countDropped(1);
            notifyAll();
            return;
        }
        queue.addLast(event);
        queuedBytes += event.cost;
        allQueuesBytes.addAndGet(event.cost);
        if (queue.size() == 1) {
            notifyAll();
        }
    }

    private boolean fits(WebEvent event) {
        return queue.size() + writingCount < QUEUE_CAPACITY
                && queuedBytes + writingBytes + event.cost <= QUEUE_BYTES;
    }

    /** The bytes of the events that wait (not those being written), for the hub's eviction. */
    synchronized long waitingBytes() {
        return queuedBytes;
    }

    /** Drops the oldest waiting event, counted as dropped; false when none waits. */
    synchronized boolean dropOldest() {
        if (queue.isEmpty()) {
            return false;
        }
        dropOldestLocked();
        notifyAll();
        return true;
    }

    private void dropOldestLocked() {
        WebEvent dropped = queue.pollFirst();
        queuedBytes -= dropped.cost;
        allQueuesBytes.addAndGet(-dropped.cost);
        countDropped(1);
    }

    private void countDropped(long count) {
        droppedUnreported += count;
        droppedTotal += count;
    }

    /** Counts events that the client can no longer be given (a replay gap) as dropped. */
    synchronized void addDropped(long count) {
        countDropped(count);
    }

    /**
     * A control event: a name and the members of its object, which each transport frames in its
     * own way (an event of that name, or an object whose first member is "control").
     */
    static final class Control {
        final String name;
        final Json.Members fields;

        Control(String name, Json.Members fields) {
            this.name = name;
            this.fields = fields;
        }
    }

    /**
     * Queues a named control event (no id) to be written before the next batch. Controls are few
     * and small (hello, the native channels, answers to a socket's own requests), so they are not
     * counted in the queue's bounds.
     */
    synchronized void sendControl(String name, Json.Members fields) {
        if (closed) {
            return;
        }
        pendingControl.add(new Control(name, fields));
        notifyAll();
    }

    /**
     * Ends the stream loop at its next wake-up and gives back every byte the client holds; later
     * events are ignored. Safe to call more than once.
     */
    synchronized void close() {
        if (!closed) {
            closed = true;
            allQueuesBytes.addAndGet(-(queuedBytes + writingBytes));
            queue.clear();
            queuedBytes = 0;
            writingCount = 0;
            writingBytes = 0;
        }
        notifyAll();
    }

    synchronized String statsJson() {
        return "{\"id\":" + id + ",\"label\":" + quoted(label) + ",\"transport\":"
                + quoted(transport) + ",\"queued\":"
                + (queue.size() + writingCount) + ",\"queuedBytes\":" + (queuedBytes + writingBytes)
                + ",\"dropped\":" + droppedTotal + ",\"delivered\":" + delivered + "}";
    }

    private static String quoted(String text) {
        StringBuilder out = new StringBuilder();
        Json.quote(out, text);
        return out.toString();
    }

    /**
     * Where a client's stream goes: a Server-Sent Events response or a WebSocket. Called on the
     * stream's own thread only, one write at a time.
     */
    interface Sink {
        /**
         * Writes the control events, the count of events dropped since the last write (when not
         * 0), then the events, and sends them on; a write with nothing in it is a heartbeat. A
         * write that the client does not take ends with an IOException within the server's idle
         * timeout.
         */
        void write(List<Control> controls, long dropped, List<WebEvent> events) throws IOException;
    }

    /**
     * Writes the stream until the client goes away or the client is closed. Each batch is written
     * with one flush (SSE) or as one message (WebSocket); a stream with nothing to send for
     * heartbeatMillis gets a heartbeat, whose failed write tells a dead client apart.
     *
     * <p>A batch that starts less than {@link #MIN_FLUSH_INTERVAL_NANOS} after the last flush waits
     * for the rest of that interval: a stream that is idle or quiet flushes each message at once,
     * while a busy one sends at most a thousand larger writes a second instead of one small write
     * per message, which would cost the browser's network thread far more.
     */
    void stream(Sink sink, long heartbeatMillis) throws IOException {
        List<WebEvent> batch = new ArrayList<>();
        List<Control> controls = new ArrayList<>();
        long lastFlush = System.nanoTime() - MIN_FLUSH_INTERVAL_NANOS;
        while (true) {
            synchronized (this) {
                long deadline = System.currentTimeMillis() + heartbeatMillis;
                while (!closed && queue.isEmpty() && pendingControl.isEmpty()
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
            long batchBytes = 0;
            synchronized (this) {
                if (closed) {
                    return;
                }
                dropped = droppedUnreported;
                droppedUnreported = 0;
                controls.addAll(pendingControl);
                pendingControl.clear();
                while (!queue.isEmpty() && (batch.isEmpty() || batchBytes < BATCH_BYTES)) {
                    WebEvent event = queue.pollFirst();
                    batch.add(event);
                    batchBytes += event.cost;
                }
                queuedBytes -= batchBytes;
                writingCount = batch.size();
                writingBytes = batchBytes;
                delivered += batch.size();
            }
            sink.write(controls, dropped, batch);
            lastFlush = System.nanoTime();
            batch.clear();
            controls.clear();
            synchronized (this) {
                if (!closed) {
                    allQueuesBytes.addAndGet(-writingBytes);
                    writingCount = 0;
                    writingBytes = 0;
                }
            }
        }
    }
}
