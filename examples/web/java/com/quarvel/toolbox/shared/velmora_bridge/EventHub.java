package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The core of the push streams, with no server framework and no JNI in it: gives each published
 * message a global id, keeps the latest ones in a replay ring for clients that come back with the
 * last id they saw, and queues each one for every open client that follows its channel. Each
 * client is a {@link WebClient}, the bounded queue that its transport drains through a
 * {@link WebClient.Sink}.
 *
 * <p>Memory stays bounded without a publisher ever waiting on a client: the ring gives up its
 * oldest events to stay within its count and bytes; each client keeps everything it holds within
 * its own bound; and when all clients together go over their shared bytes, the client that holds
 * the most loses its oldest waiting events until the total fits. Every event a client loses, or
 * asks for after the ring no longer holds it, is counted as dropped and told to that client.
 *
 * <p>It also knows the channels native code subscribed, which every client is told of as they
 * change. All methods may be called from any thread; one lock guards the ring and the clients, and
 * is held only for the short locks of the queues, never for a write to a client nor for a copy of
 * what a client asked for (its channels are copied and charged outside it).
 */
final class EventHub {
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
    private final List<WebClient> clients = new ArrayList<>();
    private final Set<String> nativeChannels = new TreeSet<>();
    private final AtomicLong nextClientId = new AtomicLong(1);
    // Charged and given back by the clients themselves, under their own locks or none.
    private final AtomicLong allQueuesBytes = new AtomicLong();
    private final WebClient.SharedBytes shared = new WebClient.SharedBytes() {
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
            for (WebClient client : clients) {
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
        WebClient fullest = null;
        long most = 0;
        for (WebClient client : clients) {
            long bytes = client.waitingBytes();
            if (bytes > most) {
                most = bytes;
                fullest = client;
            }
        }
        return fullest != null && fullest.dropOldest();
    }

    /**
     * A new client, with its hello, the native channels and, after lastEventId (when not
     * negative), what the ring still holds queued, the rest counted as dropped; null when the
     * hub's clients are all open. channels null follows every channel. The caller streams it and
     * then calls release(). A client whose channel names or first controls do not fit comes back
     * closed, as its exceeded() says, and is not among the open clients. Its channels are copied
     * and charged before this hub's lock is taken.
     */
    WebClient admit(String label, Set<String> channels, long lastEventId, String transport) {
        if (clientCount() >= maxClients) {
            return null;
        }
        WebClient client = new WebClient(nextClientId.getAndIncrement(), label, channels, shared,
                transport);
        if (!client.holdChannels()) {
            return client;
        }
        synchronized (lock) {
            if (clients.size() >= maxClients) {
                client.close();
                return null;
            }
            if (!client.sendControl("hello", new Json.Members().number("client", client.id)
                    .number("lastEventId", nextId - 1))
                    || !client.sendControl("channels", nativeChannelsJson())) {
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
    private void replayInto(WebClient client, long lastEventId) {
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
    void release(WebClient client) {
        synchronized (lock) {
            clients.remove(client);
        }
        client.close();
    }

    /** Releases every open client. */
    void releaseAll() {
        List<WebClient> open;
        synchronized (lock) {
            open = new ArrayList<>(clients);
            clients.clear();
        }
        for (WebClient client : open) {
            client.close();
        }
    }

    /**
     * Changes the channels a client follows, from the next publication on. The client makes its
     * new set apart and puts it in place at once, without this hub's lock: native publishing never
     * waits for a copy of a client's channels, however many it follows. False when the names do
     * not fit (the client is then closed, as its exceeded() says).
     */
    boolean changeChannels(WebClient client, Set<String> names, boolean follow) {
        return client.changeChannels(names, follow);
    }

    /**
     * Notes that native code subscribed the channel or left it; a change is told to every client.
     */
    void setNativeChannel(String channel, boolean subscribed) {
        synchronized (lock) {
            boolean changed =
                    subscribed ? nativeChannels.add(channel) : nativeChannels.remove(channel);
            if (changed) {
                Json.Members json = nativeChannelsJson();
                for (WebClient client : clients) {
                    client.sendControl("channels", json);
                }
            }
        }
    }

    boolean isNativeChannel(String channel) {
        synchronized (lock) {
            return nativeChannels.contains(channel);
        }
    }

    // Called with lock held.
    private Json.Members nativeChannelsJson() {
        return new Json.Members().texts("native", nativeChannels);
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
     * The statistics document: the open clients, the hub's bounds and what it holds, the members
     * the transports add (before the native channels), and the native channels.
     */
    String statsJson(Json.Members transports) {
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
            out.append(",\"queueCapacity\":").append(WebClient.QUEUE_CAPACITY);
            out.append(",\"queueBytes\":").append(WebClient.QUEUE_BYTES);
            out.append(",\"replayCapacity\":").append(replayCapacity);
            out.append(",\"replayBytes\":").append(replayBytes);
            out.append(",\"allQueuesBytes\":").append(allQueuesBound);
            out.append(",\"replayHeld\":").append(ringSize);
            out.append(",\"replayBytesHeld\":").append(ringBytes);
            out.append(",\"allQueuesBytesHeld\":").append(allQueuesBytes.get());
            if (!transports.isEmpty()) {
                out.append(',');
                transports.appendTo(out);
            }
            out.append(",\"channels\":").append(nativeChannelsJson().object());
        }
        return out.append('}').toString();
    }
}
