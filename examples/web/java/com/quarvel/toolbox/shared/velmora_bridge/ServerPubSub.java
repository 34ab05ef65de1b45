package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.util.Locale;
import java.util.Set;
import java.util.TreeSet;

/**
 * Example publish/subscribe service that serves web clients: native code publishes through the
 * bridge to every browser page that follows a channel, and the messages that pages post on a
 * channel that native code subscribed are handed to native code.
 *
 * <p>System properties, read by initialize():
 *
 * <ul>
 *   <li>{@code velmora.web.port}: the port on 127.0.0.1 (default 0, a free port). The port taken
 *       and the run's access token are printed on one line of standard output,
 *       "velmora-web: listening on http://127.0.0.1:PORT/#token=T"; a port that cannot be had is
 *       said, with its cause, on standard error;
 *   <li>{@code velmora.web.allowedOrigins}: origins, separated by commas, whose pages may use the
 *       service besides http:// plus its own Host, for a reverse proxy (for example
 *       "https://demo.example.org"); their host names are accepted as Host too. Behind a proxy the
 *       access token is the only guard from the network.
 * </ul>
 *
 * <p>Every method may be called from any thread at once. Every thread of the service is a daemon;
 * the host program calls stop() before it destroys the JVM.
 */
public final class ServerPubSub {
    private static final Object lock = new Object();
    // Written under lock, read without it by publish.
    private static volatile WebServer server;

    private ServerPubSub() {}

    /** Starts the web server, once; later calls do nothing. */
    public static void initialize() {
        synchronized (lock) {
            if (server != null) {
                return;
            }
            int port = Integer.getInteger("velmora.web.port", 0);
            try {
                server = WebServer.start(port, allowedOrigins(), ServerPubSub::deliver);
            } catch (IOException e) {
                System.err.println("velmora-web: " + e.getMessage());
                System.err.flush();
                throw new UncheckedIOException("cannot start the web server", e);
            }
            server.announce(System.out);
        }
    }

    /**
     * Queues the message for every web client that follows the channel; extra is its content type
     * (empty means text/plain). Never waits on a client.
     */
    public static void publish(String channel, String message, String extra) {
        WebServer web = current();
        if (web != null && channel != null) {
            web.publish(channel, message == null ? "" : message,
                    extra == null || extra.isEmpty() ? "text/plain" : extra);
        }
    }

    /** Native code wants the messages that web clients publish on the channel. */
    public static void subscribe(String channel, boolean subscriptionFlag) {
        WebServer web = current();
        if (web != null && channel != null) {
            web.setNativeChannel(channel, true);
        }
    }

    /** Native code no longer wants the channel's messages from web clients. */
    public static void unsubscribe(String channel, boolean subscriptionFlag) {
        WebServer web = current();
        if (web != null && channel != null) {
            web.setNativeChannel(channel, false);
        }
    }

    /** Closes every connection and ends the service's threads; publishing afterwards does nothing. */
    public static void stop() {
        WebServer web;
        synchronized (lock) {
            web = server;
            server = null;
        }
        if (web != null) {
            web.stop();
        }
    }

    /** The port the server listens on, or 0 when it is not running. */
    public static int port() {
        WebServer web = current();
        return web == null ? 0 : web.port();
    }

    /** Bytes of Java heap in use after a full collection. */
    public static long heapUsedAfterGc() {
        Runtime runtime = Runtime.getRuntime();
        System.gc();
        return runtime.totalMemory() - runtime.freeMemory();
    }

    private static Set<String> allowedOrigins() {
        Set<String> origins = new TreeSet<>();
        for (String origin : System.getProperty("velmora.web.allowedOrigins", "").split(",")) {
            String trimmed = origin.trim().toLowerCase(Locale.ROOT);
            while (trimmed.endsWith("/")) {
                trimmed = trimmed.substring(0, trimmed.length() - 1);
            }
            if (!trimmed.isEmpty()) {
                origins.add(trimmed);
            }
        }
        return origins;
    }

    private static WebServer current() {
        return server;
    }

    // The web server's only road to native code: false until the host program registers
    // deliverToNative.
    private static boolean deliver(String channel, String message, String type) {
        try {
            deliverToNative(channel, message, type);
            return true;
        } catch (UnsatisfiedLinkError e) {
            return false;
        }
    }

    /**
     * Hands a message that a web client posted on a channel that native code subscribed to native
     * code, on the request's thread. The host program registers it with RegisterNatives; until it
     * does, a call throws UnsatisfiedLinkError.
     */
    static native void deliverToNative(String channel, String message, String type);
}
