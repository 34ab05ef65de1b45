package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Consumer;
import java.util.function.Function;

/**
 * The core of the push streams, with no server framework and no JNI in it: gives each published
 * message a global id, keeps the latest ones in a replay ring for clients that come back with the
 * last id they saw, and queues each one for every open client that follows its channel. A client
 * is whatever implements {@link HubClient}: the hub never writes to one and knows no transport's
 * words; what a client is told when it is admitted is given by the transport ({@link Greeting}).
 *
 * <p>Memory stays bounded without a publisher ever waiting on a client: the ring gives up its
 * oldest events to stay within its count and bytes; each client keeps everything it holds within
 * its own bound; and when all clients together go over their shared bytes, the client that holds
 * the most loses its oldest waiting events until the total fits. Every event a client loses, or
 * asks for after the ring no longer holds it, is counted as dropped and told to that client.
 *
 * <p>All methods may be called from any thread; one lock guards the ring and the clients, and is
 * held only for the short locks of the queues, never for a write to a client nor for a copy of
 * what a client asked for (its channels are copied and charged outside it).
 *
 * @param <C> the clients' class
 */
final class EventHub<C extends HubClient> {
    /** Open push streams allowed at once. */
    static final int MAX_CLIENTS = 64;
    /** Events kept for clients that reconnect with the last id they saw. */
    static final int REPLAY_CAPACITY = 16_384;
    /** Bytes of events (by {@link WebEvent#cost}) the replay ring keeps. */
    static final long REPLAY_BYTES = 16L * 1024 * 1024;
    /**
     * Bytes all clients may hold together: their waiting events, their controls and the names of
     * the channels they follow. Over it, the client that holds the most loses its oldest events
     * until the total fits; a control or channel names that do not fit even then close the client
     * that asked for them.
     */
    static final long ALL_QUEUES_BYTES = 16L * 1024 * 1024;

    private final int maxClients;
    private final int replayCapacity;
    private final long replayBytes;
    private final long allQueuesBound;

    private final Object lock = new Object();
    // Guarded by lock: the id of the next event, the replay ring, the open clients.
    private long nextId = 1;
    private final WebEvent[] ring;
    private int ringStart;
    private int ringSize;
    private long ringBytes;
    private final List<C> clients = new ArrayList<>();
    // Charged and given back by the clients themselves, under their own locks or none.
    private final AtomicLong allQueuesBytes = new AtomicLong();
    private final HubClient.SharedBytes shared = new HubClient.SharedBytes() {
        @Override
        public void add(long bytes) {
            allQueuesBytes.addAndGet(bytes);
        }

        @Override
        public boolean reserve(long bytes) {
            if (tryAdd(bytes)) {
                return true;
            }
            synchronized (lock) {
                while (!tryAdd(bytes)) {
                    if (!evictFromFullestClient()) {
                        return false;
                    }
                }
                return true;
            }
        }

        private boolean tryAdd(long bytes) {
            while (true) {
                long now = allQueuesBytes.get();
                if (now + bytes > allQueuesBound) {
                    return false;
                }
                if (allQueuesBytes.compareAndSet(now, now + bytes)) {
                    return true;
                }
            }
        }
    };

    /** A hub with the service's bounds. */
    EventHub() {
        this(MAX_CLIENTS, REPLAY_CAPACITY, REPLAY_BYTES, ALL_QUEUES_BYTES);
    }

    /** A hub with the given bounds (each at least 1). */
    EventHub(int maxClients, int replayCapacity, long replayBytes, long allQueuesBytes) {
        this.maxClients = maxClients;
        this.replayCapacity = replayCapacity;
        this.replayBytes = replayBytes;
        this.allQueuesBound = allQueuesBytes;
        this.ring = new WebEvent[replayCapacity];
    }

    /**
     * Gives the message a global id, keeps it for replay and queues it for every client that
     * follows the channel. Waits for nothing but the short locks of the queues, and never fails
     * for memory (see the class comment). Gives the event's id.
     */
    long publish(String channel, String message, String type) {
        byte[] body = WebEvent.envelope(channel, message, type);
        synchronized (lock) {
            WebEvent event = WebEvent.withId(nextId++, channel, body);
            if (ringSize == replayCapacity) {
                dropRingHead();
            }
            ring[(ringStart + ringSize) % replayCapacity] = event;
            ++ringSize;
            ringBytes += event.cost;
            while (ringSize > 0 && ringBytes > replayBytes) {
                dropRingHead();
            }
            for (C client : clients) {
                if (client.follows(channel)) {
                    client.enqueue(event);
                }
            }
            while (allQueuesBytes.get() > allQueuesBound && evictFromFullestClient()) {
                // Each round frees one event of the client that holds the most.
            }
            return event.id;
        }
    }

    // Called with lock held.
    private void dropRingHead() {
        ringBytes -= ring[ringStart].cost;
        ring[ringStart] = null;
        ringStart = (ringStart + 1) % replayCapacity;
        --ringSize;
    }

    // Called with lock held: drops the oldest waiting event of the client whose waiting events
    // take the most bytes; false when no client has one waiting.
    private boolean evictFromFullestClient() {
        C fullest = null;
        long most = 0;
        for (C client : clients) {
            long bytes = client.waitingBytes();
            if (bytes > most) {
                most = bytes;
                fullest = client;
            }
        }
        return fullest != null && fullest.dropOldest();
    }

    /**
     * What a transport tells a client as it is admitted, before any event: called with the hub's
     * lock held, so that no event is published between it and the client's first events, with the
     * id of the last event published so far. False when what it queued did not fit (the client is
     * then closed and not admitted).
     */
    interface Greeting<C> {
        boolean greet(C client, long lastEventId);
    }

    /**
     * A new client, made by the factory with the bytes all clients share, told its greeting and,
     * after lastEventId (when not negative), what the ring still holds queued, the rest counted as
     * dropped; null when the hub's clients are all open. The caller streams it and then calls
     * release(). A client whose channel names or greeting do not fit comes back closed and is not
     * among the open clients. Its channels are charged before this hub's lock is taken.
     */
    C admit(Function<HubClient.SharedBytes, C> factory, long lastEventId, Greeting<C> greeting) {
        if (clientCount() >= maxClients) {
            return null;
        }
        C client = factory.apply(shared);
        if (!client.holdChannels()) {
            return client;
        }
        synchronized (lock) {
            if (clients.size() >= maxClients) {
                client.close();
                return null;
            }
            if (!greeting.greet(client, nextId - 1)) {
                client.close();
                return client;
            }
            if (lastEventId >= 0) {
                replayInto(client, lastEventId);
            }
            clients.add(client);
            while (allQueuesBytes.get() > allQueuesBound && evictFromFullestClient()) {
                // As after a publication.
            }
            return client;
        }
    }

    // Called with lock held: queues the kept events after lastEventId (not negative), and counts as
    // dropped those the ring no longer holds. An id at or past the last one given (a client of an
    // earlier run, or any number a client sends, up to Long.MAX_VALUE) leaves nothing to replay and
    // no gap: the sums are taken so that none of them can overflow.
    private void replayInto(C client, long lastEventId) {
        long oldestKept = ringSize == 0 ? nextId : ring[ringStart].id;
        if (lastEventId < oldestKept - 1) {
            client.addDropped(oldestKept - 1 - lastEventId);
        }
        for (int i = 0; i < ringSize; ++i) {
            WebEvent event = ring[(ringStart + i) % replayCapacity];
            if (event.id > lastEventId && client.follows(event.channel)) {
                client.enqueue(event);
            }
        }
    }

    /** Ends a client's stream and frees its slot and every byte it holds. */
    void release(C client) {
        synchronized (lock) {
            clients.remove(client);
        }
        client.close();
    }

    /** Releases every open client. */
    void releaseAll() {
        List<C> open;
        synchronized (lock) {
            open = new ArrayList<>(clients);
            clients.clear();
        }
        for (C client : open) {
            client.close();
        }
    }

    /**
     * Runs the job for every open client, with the hub's lock held: a client admitted meanwhile
     * is either among them or greeted after the job's change. The job must not wait.
     */
    void forEachClient(Consumer<C> job) {
        synchronized (lock) {
            for (C client : clients) {
                job.accept(client);
            }
        }
    }

    /** The most clients open at once. */
    int maxClients() {
        return maxClients;
    }

    int clientCount() {
        synchronized (lock) {
            return clients.size();
        }
    }

    /**
     * The bytes all clients hold now: events and controls waiting or being written, and the names
     * of the channels they follow.
     */
    long allQueuesBytesHeld() {
        return allQueuesBytes.get();
    }

    /**
     * The statistics document: the open clients, the hub's bounds with the members of the clients'
     * own bounds among them, what it holds, then the members the caller adds (the transports', the
     * channels native code subscribed).
     */
    String statsJson(Json.Members clientBounds, Json.Members more) {
        StringBuilder out = new StringBuilder("{\"clients\":[");
        synchronized (lock) {
            for (int i = 0; i < clients.size(); ++i) {
                if (i > 0) {
                    out.append(',');
                }
                out.append(clients.get(i).statsJson());
            }
            out.append("],\"lastEventId\":").append(nextId - 1);
            out.append(",\"maxClients\":").append(maxClients);
            if (!clientBounds.isEmpty()) {
                out.append(',');
                clientBounds.appendTo(out);
            }
            out.append(",\"replayCapacity\":").append(replayCapacity);
            out.append(",\"replayBytes\":").append(replayBytes);
            out.append(",\"allQueuesBytes\":").append(allQueuesBound);
            out.append(",\"replayHeld\":").append(ringSize);
            out.append(",\"replayBytesHeld\":").append(ringBytes);
            out.append(",\"allQueuesBytesHeld\":").append(allQueuesBytes.get());
            if (!more.isEmpty()) {
                out.append(',');
                more.appendTo(out);
            }
        }
        return out.append('}').toString();
    }
}
