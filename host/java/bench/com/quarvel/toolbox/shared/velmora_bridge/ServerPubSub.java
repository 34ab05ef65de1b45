package com.quarvel.toolbox.shared.velmora_bridge;

/**
 * Publish/subscribe service for the benchmarks: every method returns at once, so a measurement
 * shows the cost of the bridge and of JNI, not of the service.
 */
public final class ServerPubSub {
    private ServerPubSub() {}

    public static void initialize() {}

    public static void publish(String channel, String message, String extra) {}

    public static void subscribe(String channel, boolean subscriptionFlag) {}

    public static void unsubscribe(String channel, boolean subscriptionFlag) {}
}
