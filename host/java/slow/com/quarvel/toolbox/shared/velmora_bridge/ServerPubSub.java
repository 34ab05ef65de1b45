package com.quarvel.toolbox.shared.velmora_bridge;

/**
 * Publish/subscribe service for the publisher's memory benchmark: every publish takes a
 * millisecond, as a slow service's would, so that a producer that never stops keeps the
 * publisher's queue full.
 */
public final class ServerPubSub {
    private ServerPubSub() {}

    public static void initialize() {}

    public static void publish(String channel, String message, String extra) {
        try {
            Thread.sleep(1);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    public static void subscribe(String channel, boolean subscriptionFlag) {}

    public static void unsubscribe(String channel, boolean subscriptionFlag) {}
}
