package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.IOException;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.locks.LockSupport;

/**
 * One web client's push stream: a bounded queue of events that publishers fill without ever
 * waiting on the client, and the loop, run on a (daemon) thread of the server's pool, that drains
 * it into the client's stream: a Server-Sent Events response or a WebSocket, each a {@link Sink}.
 *
 * <p>Everything the client makes the service hold counts against one bound of its own,
 * {@link #QUEUE_BYTES}, and against the total that all clients share
 * ({@link HubClient.SharedBytes}, the {@link EventHub}'s): the events waiting, the batch being
 * written, the controls waiting (the answers to a socket's requests among them) and the names of
 * the channels it follows. Events may
 * be lost: when one does not fit, the oldest waiting events are dropped until it does; the count
 * of dropped events is sent to the client, as an event named "dropped", before the next events
 * that do reach it. Controls and channel names may not: one that does not fit even once the
 * client's waiting events are dropped (or the shared total has no room, even once the clients that
 * hold the most have lost their oldest events) closes the client, marked with why
 * ({@link #exceeded()}), so that its transport tells it so.
 */
final class WebClient implements HubClient {
    /** Events a client may hold, waiting or being written: 1.6 s of a 10,000 per second stream. */
    static final int QUEUE_CAPACITY = 16_384;

    /**
     * Bytes a client may hold, by what each thing costs the heap: its events (by
     * {@link WebEvent#cost}, 64 of the largest messages a page may post), its controls and the
     * names it follows. Each client's events are charged in full even when other clients or the
     * replay ring hold the same ones, so the charges bound the memory from above.
     */
    static final long QUEUE_BYTES = 4L * 1024 * 1024;

    /**
     * The most bytes taken from the queue for one write, controls and events together; at least
     * one of them is always taken.
     */
    static final long BATCH_BYTES = 64 * 1024;

    /** What a queued control costs beyond its text: the control, its members and the entry. */
    static final int CONTROL_OVERHEAD_BYTES = 96;

    /**
     * What a followed channel costs beyond its name's characters: the string and its array, the
     * set's node and its share of the set's table.
     */
    static final int CHANNEL_OVERHEAD_BYTES = 96;

    /** A stream that has had nothing to send for this long gets a comment line. */
    static final long HEARTBEAT_MILLIS = 3_000;

    /** The shortest time between two flushes of one stream. */
    static final long MIN_FLUSH_INTERVAL_NANOS = 1_000_000;

    /** Why a client was closed for holding too much. */
    enum Exceeded {
        /** Its own bound, {@link #QUEUE_BYTES}. */
        OWN_BOUND,
        /** The total that all clients share. */
        ALL_CLIENTS
    }

    final long id;
    final String label;
    /**
     * The channels the client follows, null for every channel: an unmodifiable set that follow()
     * and leave() replace, read without a lock by publishers.
     */
    private volatile Set<String> channels;
    /** Held while a change of the channels is made, one at a time; publishers never take it. */
    private final Object channelChange = new Object();
    private final SharedBytes shared;

    // Guarded by this.
    private final ArrayDeque<WebEvent> queue = new ArrayDeque<>();
    /** Bytes of the events waiting. */
    private long queuedBytes;
    private final ArrayDeque<Control> pendingControl = new ArrayDeque<>();
    /** The "channels" control waiting, if any: a newer one takes its place. */
    private Control pendingChannels;
    /** Bytes of the controls waiting. */
    private long controlBytes;
    /** The events, and the bytes of the events and controls, of the batch being written. */
    private int writingCount;
    private long writingBytes;
    /** Bytes of the names of the channels followed; changed under channelChange too. */
    private long channelBytes;
    private long droppedUnreported;
    private long droppedTotal;
    private long delivered;
    private boolean closed;
    private Exceeded exceeded;
    private Runnable whenExceeded;
    /** "sse" or "ws", for the statistics. */
    final String transport;

    /**
     * A client that follows the channels (every channel when null). It holds nothing yet: the hub
     * calls {@link #holdChannels()} before anything else.
     */
    WebClient(long id, String label, Set<String> channels, SharedBytes shared, String transport) {
        this.id = id;
        this.label = label;
        this.channels = channels == null ? null : Collections.unmodifiableSet(new HashSet<>(channels));
        this.shared = shared;
        this.transport = transport;
    }

    /**
     * Charges the names of the channels the client was opened with; false, and the client closed
     * as {@link #exceeded()} says, when they do not fit.
     */
    @Override
    public boolean holdChannels() {
        synchronized (channelChange) {
            Set<String> followed = channels;
            return followed == null || takeChannels(followed, costOf(followed));
        }
    }

    @Override
    public boolean follows(String channel) {
        Set<String> followed = channels;
        return followed == null || followed.contains(channel);
    }

    /** Whether the client follows every channel (it was opened without a list). */
    boolean followsEvery() {
        return channels == null;
    }

    /**
     * Adds channels to those the client follows (from the next publication on) or removes them;
     * a client that follows every channel keeps doing so. The new set is made apart, under no lock
     * that a publisher takes, and replaces the old one in one write: a publication sees the one or
     * the other, never half a change, and never waits for the copy. False when the names do not
     * fit (the client is then closed, as {@link #exceeded()} says).
     */
    boolean changeChannels(Set<String> names, boolean follow) {
        synchronized (channelChange) {
            Set<String> followed = channels;
            if (followed == null) {
                return true;
            }
            synchronized (this) {
                if (closed) {
                    return exceeded == null;
                }
            }
            Set<String> changed = new HashSet<>(followed);
            if (follow) {
                changed.addAll(names);
            } else {
                changed.removeAll(names);
            }
            return takeChannels(changed, costOf(changed));
        }
    }

    // Called with channelChange held: puts the set in place, with its cost charged in place of the
    // old one's.
    private boolean takeChannels(Set<String> changed, long cost) {
        long more;
        synchronized (this) {
            if (closed) {
                return exceeded == null;
            }
            more = cost - channelBytes;
        }
        // Nothing but this method changes channelBytes of an open client, and it runs once at a
        // time, so the difference still holds once the bytes are had.
        if (more > 0 && !shared.reserve(more)) {
            exceed(Exceeded.ALL_CLIENTS);
            return false;
        }
        synchronized (this) {
            if (closed) {
                if (more > 0) {
                    shared.add(-more);
                }
                return exceeded == null;
            }
            if (makeRoomLocked(more)) {
                channelBytes = cost;
                if (more < 0) {
                    shared.add(more);
                }
                channels = Collections.unmodifiableSet(changed);
                return true;
            }
            if (more > 0) {
                shared.add(-more);
            }
        }
        exceed(Exceeded.OWN_BOUND);
        return false;
    }

    private static long costOf(Set<String> names) {
        long cost = 0;
        for (String name : names) {
            cost += CHANNEL_OVERHEAD_BYTES + 2L * name.length();
        }
        return cost;
    }

    /**
     * Queues an event for the client, dropping the oldest waiting events while the queue would go
     * over either bound; an event that does not fit even then (the batch being written, the
     * controls and the channel names fill the bound, or the event alone is larger) is dropped
     * itself.
     */
    @Override
    public synchronized void enqueue(WebEvent event) {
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
        shared.add(event.cost);
        if (queue.size() == 1) {
            notifyAll();
        }
    }

    private boolean fits(WebEvent event) {
        return queue.size() + writingCount < QUEUE_CAPACITY
                && heldLocked() + event.cost <= QUEUE_BYTES;
    }

    // Called with this held: everything the client holds.
    private long heldLocked() {
        return queuedBytes + controlBytes + writingBytes + channelBytes;
    }

    // Called with this held: drops the oldest waiting events until `more` bytes fit in the bound;
    // false when they do not fit even with none left.
    private boolean makeRoomLocked(long more) {
        boolean dropped = false;
        while (!queue.isEmpty() && heldLocked() + more > QUEUE_BYTES) {
            dropOldestLocked();
            dropped = true;
        }
        if (dropped) {
            notifyAll();
        }
        return heldLocked() + more <= QUEUE_BYTES;
    }

    /** The bytes of the events that wait (not those being written), for the hub's eviction. */
    @Override
    public synchronized long waitingBytes() {
        return queuedBytes;
    }

    /** Drops the oldest waiting event, counted as dropped; false when none waits. */
    @Override
    public synchronized boolean dropOldest() {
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
        shared.add(-dropped.cost);
        countDropped(1);
    }

    private void countDropped(long count) {
        droppedUnreported += count;
        droppedTotal += count;
    }

    /** Counts events that the client can no longer be given (a replay gap) as dropped. */
    @Override
    public synchronized void addDropped(long count) {
        countDropped(count);
    }

    /**
     * A control event: a name and the members of its object, which each transport frames in its
     * own way (an event of that name, or an object whose first member is "control").
     */
    static final class Control {
        final String name;
        final Json.Members fields;
        /** What it costs the heap while it waits or is written. */
        final long cost;

        Control(String name, Json.Members fields) {
            this.name = name;
            this.fields = fields;
            this.cost = CONTROL_OVERHEAD_BYTES + 2L * (name.length() + fields.length());
        }
    }

    /**
     * Queues a named control event (no id) to be written before the next batch, charged to the
     * client's bound and the shared total; a "channels" control takes the place of one that still
     * waits, since only the latest list matters. The oldest waiting events are dropped to make
     * room for it. False when it does not fit even so: the client is then closed, as
     * {@link #exceeded()} says. Never called with a client's lock held.
     */
    boolean sendControl(String name, Json.Members fields) {
        Control control = new Control(name, fields);
        if (!shared.reserve(control.cost)) {
            exceed(Exceeded.ALL_CLIENTS);
            return false;
        }
        synchronized (this) {
            if (closed) {
                shared.add(-control.cost);
                return exceeded == null;
            }
            boolean channelList = "channels".equals(name);
            if (channelList && pendingChannels != null) {
                pendingControl.remove(pendingChannels);
                controlBytes -= pendingChannels.cost;
                shared.add(-pendingChannels.cost);
                pendingChannels = null;
            }
            if (makeRoomLocked(control.cost)) {
                pendingControl.addLast(control);
                controlBytes += control.cost;
                if (channelList) {
                    pendingChannels = control;
                }
                notifyAll();
                return true;
            }
            shared.add(-control.cost);
        }
        exceed(Exceeded.OWN_BOUND);
        return false;
    }

    // Closes the client for holding too much, and tells its transport (outside this lock).
    private void exceed(Exceeded why) {
        Runnable tell;
        synchronized (this) {
            if (closed) {
                return;
            }
            exceeded = why;
            closeLocked();
            tell = whenExceeded;
        }
        if (tell != null) {
            tell.run();
        }
    }

    /** Why the client was closed for holding too much, or null. */
    synchronized Exceeded exceeded() {
        return exceeded;
    }

    /**
     * Runs the job (at once, if it has happened already) when the client is closed for holding
     * too much: its stream may be inside a write that the client does not take, which only the
     * transport can end. The job must not wait, nor take this client's lock; it may be called with
     * the hub's lock held.
     */
    void whenExceeded(Runnable job) {
        boolean now;
        synchronized (this) {
            whenExceeded = job;
            now = exceeded != null;
        }
        if (now) {
            job.run();
        }
    }

    /**
     * Ends the stream loop at its next wake-up and gives back every byte the client holds; later
     * events are ignored. Safe to call more than once.
     */
    @Override
    public synchronized void close() {
        closeLocked();
    }

    private void closeLocked() {
        if (!closed) {
            closed = true;
            shared.add(-heldLocked());
            queue.clear();
            queuedBytes = 0;
            pendingControl.clear();
            pendingChannels = null;
            controlBytes = 0;
            writingCount = 0;
            writingBytes = 0;
            channelBytes = 0;
            // The names go with their charge, though the transport keeps this object a while.
            if (channels != null) {
                channels = Collections.emptySet();
            }
        }
        notifyAll();
    }

    /**
     * The client in the statistics: "queued" events (waiting or being written), "queuedBytes"
     * (those events and the controls, waiting or being written), "controlBytes" (the controls
     * waiting), "channelBytes" (the names followed) and "heldBytes" (all of it, which the bound
     * holds).
     */
    @Override
    public synchronized String statsJson() {
        long queuedAll = queuedBytes + controlBytes + writingBytes;
        return "{\"id\":" + id + ",\"label\":" + quoted(label) + ",\"transport\":"
                + quoted(transport) + ",\"queued\":" + (queue.size() + writingCount)
                + ",\"queuedBytes\":" + queuedAll + ",\"controlBytes\":" + controlBytes
                + ",\"channelBytes\":" + channelBytes + ",\"heldBytes\":"
                + (queuedAll + channelBytes) + ",\"dropped\":" + droppedTotal
                + ",\"delivered\":" + delivered + "}";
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
     * Writes the stream until the client goes away or the client is closed. Each batch, of at
     * most {@link #BATCH_BYTES} of controls and events, is written with one flush (SSE) or as one
     * message (WebSocket); a stream with nothing to send for heartbeatMillis gets a heartbeat,
     * whose failed write tells a dead client apart.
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
            synchronized (this) {
                if (closed) {
                    return;
                }
                dropped = droppedUnreported;
                droppedUnreported = 0;
                long batchBytes = 0;
                while (!pendingControl.isEmpty()
                        && (controls.isEmpty() || batchBytes < BATCH_BYTES)) {
                    Control control = pendingControl.pollFirst();
                    if (control == pendingChannels) {
                        pendingChannels = null;
                    }
                    controls.add(control);
                    batchBytes += control.cost;
                }
                controlBytes -= batchBytes;
                long eventBytes = 0;
                while (!queue.isEmpty()
                        && ((batch.isEmpty() && controls.isEmpty()) || batchBytes < BATCH_BYTES)) {
                    WebEvent event = queue.pollFirst();
                    batch.add(event);
                    batchBytes += event.cost;
                    eventBytes += event.cost;
                }
                queuedBytes -= eventBytes;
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
                    shared.add(-writingBytes);
                    writingCount = 0;
                    writingBytes = 0;
                }
            }
        }
    }
}
