package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.Map;

/**
 * What a web client posts, {"channel", "message", "type"}, from either road (a POST or a socket's
 * publish): to native code when native code subscribed the channel, else to the web clients that
 * follow it, through the hub.
 *
 * <p>Every method may be called from any thread; a delivery to native code runs on the caller's.
 */
final class ClientPublishing {
    private final EventHub<?> hub;
    private final NativeChannels nativeChannels;
    private final NativeDelivery delivery;

    ClientPublishing(EventHub<?> hub, NativeChannels nativeChannels, NativeDelivery delivery) {
        this.hub = hub;
        this.nativeChannels = nativeChannels;
        this.delivery = delivery;
    }

    /**
     * Publishes the fields a client sent and gives the answer's members, "native":true or
     * "native":false,"id":N; a field of the wrong kind is refused with 400, and a message for
     * native code before it registered its delivery method with 503.
     */
    Json.Members publish(Map<String, Object> fields) throws Refusal {
        Object channel = fields.get("channel");
        if (!(channel instanceof String) || ((String) channel).isEmpty()) {
            throw new Refusal(400, "a non-empty string \"channel\" is required");
        }
        Object message = fields.getOrDefault("message", "");
        if (!(message instanceof String)) {
            throw new Refusal(400, "\"message\" must be a string");
        }
        Object type = fields.getOrDefault("type", "text/plain");
        if (!(type instanceof String)) {
            throw new Refusal(400, "\"type\" must be a string");
        }
        // A channel that native code subscribed is consumed by native code; any other channel is
        // published to the web clients that follow it.
        if (nativeChannels.contains((String) channel)) {
            if (!delivery.deliver((String) channel, (String) message, (String) type)) {
                throw new Refusal(503, "the native side has not registered its delivery method");
            }
            return new Json.Members().bool("native", true);
        }
        long id = hub.publish((String) channel, (String) message, (String) type);
        return new Json.Members().bool("native", false).number("id", id);
    }
}
