package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.Map;
import java.util.TreeMap;

/**
 * Example publish/subscribe service for the demonstration: keeps the subscribed channels with
 * their flags and prints every published message on standard output. The static accessors let the
 * demonstration's native code show what the service saw.
 *
 * <p>All methods may be called from any thread at once.
 */
public final class ServerPubSub {
    private static final Object lock = new Object();
    private static final Map<String, Boolean> channels = new TreeMap<>();
    private static long publishedCount;
    private static boolean initialized;

    private ServerPubSub() {}

    public static void initialize() {
        synchronized (lock) {
            initialized = true;
            System.out.println("ServerPubSub: initialized");
            System.out.flush();
        }
    }

    public static void publish(String channel, String message, String extra) {
        synchronized (lock) {
            ++publishedCount;
            System.out.println(
                    "ServerPubSub: publish channel=\"" + channel + "\" message=\"" + message
                            + "\" extra=\"" + extra + "\"");
            System.out.flush();
        }
    }

    public static void subscribe(String channel, boolean subscriptionFlag) {
        synchronized (lock) {
            channels.put(channel, subscriptionFlag);
            System.out.println(
                    "ServerPubSub: subscribe channel=\"" + channel + "\" flag=" + subscriptionFlag);
            System.out.flush();
        }
    }

    public static void unsubscribe(String channel, boolean subscriptionFlag) {
        synchronized (lock) {
            channels.remove(channel);
            System.out.println(
                    "ServerPubSub: unsubscribe channel=\"" + channel + "\" flag="
                            + subscriptionFlag);
            System.out.flush();
        }
    }

    /** Whether initialize has been called. */
    public static boolean isInitialized() {
        synchronized (lock) {
            return initialized;
        }
    }

    /** The subscribed channels in name order with their flags, e.g. "alerts=true,news=false". */
    public static String subscribedChannels() {
        synchronized (lock) {
            StringBuilder text = new StringBuilder();
            for (Map.Entry<String, Boolean> entry : channels.entrySet()) {
                if (text.length() > 0) {
                    text.append(',');
                }
                text.append(entry.getKey()).append('=').append(entry.getValue());
            }
            return text.toString();
        }
    }

    /** How many messages have been published. */
    public static long publishedCount() {
        synchronized (lock) {
            return publishedCount;
        }
    }
}
