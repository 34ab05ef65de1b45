package com.quarvel.toolbox.shared.velmora_bridge;

/**
 * What the {@link EventHub} needs of one open client: whether it follows a channel, a queue that
 * takes events without the publisher ever waiting, the bytes of what waits (for eviction), and the
 * counts it tells its reader. The hub knows nothing of how a client's stream is written, nor of
 * any message but events: a transport's controls are the transport's own. {@link WebClient} is the
 * service's implementation.
 *
 * <p>Every method may be called from any thread; the hub calls them with its own lock held, so
 * none may wait for anything but the client's own short lock, nor call back into the hub but
 * through {@link SharedBytes}.
 */
interface HubClient {
    /**
     * The bytes all clients hold together, which each client charges and gives back: the hub keeps
     * the total within its bound by dropping the oldest events of the client that holds the most.
     */
    interface SharedBytes {
        /** Adds (or, negative, gives back) bytes of events, which may be dropped again. */
        void add(long bytes);

        /**
         * Takes bytes that cannot be dropped (a control, channel names) if the total has room for
         * them, once the clients that hold the most have lost their oldest events if need be;
         * false when even that leaves no room. Never called with a client's lock held.
         */
        boolean reserve(long bytes);
    }

    /**
     * Charges what the client was opened with (the names of its channels); false, and the client
     * closed, when that does not fit. Called once, before the hub's lock is taken.
     */
    boolean holdChannels();

    /** Whether the client wants the channel's events. */
    boolean follows(String channel);

    /** Queues the event, dropping the client's oldest waiting events if it must. */
    void enqueue(WebEvent event);

    /** Counts events the client can no longer be given (a gap in a replay) as dropped. */
    void addDropped(long count);

    /** The bytes of the events that wait (not those being written). */
    long waitingBytes();

    /** Drops the oldest waiting event, counted as dropped; false when none waits. */
    boolean dropOldest();

    /** Ends the client's stream and gives back every byte it holds; safe to call again. */
    void close();

    /** The client as one JSON object of the statistics document. */
    String statsJson();
}
