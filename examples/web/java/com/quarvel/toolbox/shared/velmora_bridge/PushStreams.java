package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.Set;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Supplier;

/**
 * What both push transports share on the hub: a client admitted with the stream protocol's first
 * controls, "hello" ({"client":ID,"lastEventId":N}) and "channels" (the list the service gives,
 * {"native":[...]}), before any event; a new list told to every open client as a "channels"
 * control; and why a client found no room, in the words both transports and a plain GET of /ws
 * give.
 *
 * <p>Every method may be called from any thread.
 */
final class PushStreams {
    /** What a client refused for want of a slot is told to wait before it tries again. */
    static final long RETRY_AFTER_MILLIS = 2_000;

    /** Why the hub had no room for a client. */
    enum Busy {
        NO_SLOT("too many clients (at most " + EventHub.MAX_CLIENTS + ")"),
        ALL_HELD("the clients hold all of the " + EventHub.ALL_QUEUES_BYTES / (1024 * 1024)
                + " MiB they may hold together");

        final String text;

        Busy(String text) {
            this.text = text;
        }
    }

    private final EventHub<WebClient> hub;
    private final Supplier<Json.Members> channelList;
    private final AtomicLong nextClientId = new AtomicLong(1);

    /**
     * The streams of the hub's clients; channelList gives the members of the "channels" control
     * that each new client gets (and must not wait).
     */
    PushStreams(EventHub<WebClient> hub, Supplier<Json.Members> channelList) {
        this.hub = hub;
        this.channelList = channelList;
    }

    EventHub<WebClient> hub() {
        return hub;
    }

    /**
     * A new client of the transport ("sse" or "ws") that follows the channels (every channel when
     * null), greeted and, after lastEventId when not negative, given what the hub still holds;
     * null when every slot is taken. One that comes back closed (its exceeded() says why) holds no
     * slot. The caller streams it and then calls release().
     */
    WebClient admit(String label, Set<String> channels, long lastEventId, String transport) {
        return hub.admit(
                shared -> new WebClient(nextClientId.getAndIncrement(), label, channels, shared,
                        transport),
                lastEventId,
                (client, lastGiven) -> client.sendControl("hello",
                        new Json.Members().number("client", client.id)
                                .number("lastEventId", lastGiven))
                        && client.sendControl("channels", channelList.get()));
    }

    /** Ends a client's stream and frees its slot and every byte it holds. */
    void release(WebClient client) {
        hub.release(client);
    }

    /** Whether every slot is taken now. */
    boolean full() {
        return hub.clientCount() >= hub.maxClients();
    }

    /** Tells every open client the new list, as a "channels" control. */
    void channelsChanged(Json.Members list) {
        hub.forEachClient(client -> client.sendControl("channels", list));
    }

    /**
     * The bounds of every client, for the statistics: "queueCapacity" events and "queueBytes".
     */
    static Json.Members clientBounds() {
        return new Json.Members().number("queueCapacity", WebClient.QUEUE_CAPACITY)
                .number("queueBytes", WebClient.QUEUE_BYTES);
    }
}
