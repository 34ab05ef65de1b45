package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Native methods that a test registers with RegisterNatives, through which Java code calls into
 * the native side: the recording ServerPubSub from inside its own methods, and Java threads started
 * here that publish and look handlers up as the service's delivering threads would. A native
 * method that is called before it was registered raises UnsatisfiedLinkError.
 */
public final class NativeHooks {
    private NativeHooks() {}

    /** Tells native code what Java is doing: "initialize", "subscribe", "unsubscribe", "deliver". */
    static native void duringCall(String event, String channel);

    /** Publishes the message on the channel from native code. */
    static native void publish(String channel, String message);

    /** Looks the channel's handler up in native code; false when what it found is wrong. */
    static native boolean lookUp(String channel);

    private static final List<Thread> callers = new ArrayList<>();
    private static final AtomicLong published = new AtomicLong();
    private static final AtomicLong lookups = new AtomicLong();
    private static final AtomicLong wrongLookups = new AtomicLong();
    private static final AtomicLong failures = new AtomicLong();

    /**
     * Starts `threads` Java threads; each alternates publish and lookUp over the channels, in an
     * order of its own, until it has made callsPerThread calls or `millis` milliseconds have passed.
     * Daemon threads, as a service's delivering threads often are, when `daemon` is set: they go on
     * while the process exits.
     */
    public static synchronized void startJavaCallers(
            int threads, String[] channels, int callsPerThread, long millis, boolean daemon) {
        published.set(0);
        lookups.set(0);
        wrongLookups.set(0);
        failures.set(0);
        long deadline = System.nanoTime() + millis * 1_000_000L;
        for (int t = 0; t < threads; ++t) {
            int seed = t;
            Thread thread = new Thread(() -> call(seed, channels, callsPerThread, deadline),
                    "NativeHooks caller " + t);
            thread.setDaemon(daemon);
            callers.add(thread);
            thread.start();
        }
    }

    private static void call(int seed, String[] channels, int calls, long deadline) {
        try {
            for (int i = 0; i < calls && System.nanoTime() - deadline < 0; ++i) {
                String channel = channels[(seed * 7 + i * 13) % channels.length];
                if (i % 2 == 0) {
                    publish(channel, "from Java " + seed + ":" + i);
                    published.incrementAndGet();
                } else {
                    lookups.incrementAndGet();
                    if (!lookUp(channel)) {
                        wrongLookups.incrementAndGet();
                    }
                }
            }
        } catch (RuntimeException | Error e) {
            failures.incrementAndGet();
            throw e;
        }
    }

    /**
     * Waits for the threads of startJavaCallers to end; gives the number of publish calls, of
     * lookups, of wrong lookups and of threads that ended with an exception.
     */
    public static synchronized long[] joinJavaCallers() throws InterruptedException {
        for (Thread thread : callers) {
            thread.join();
        }
        callers.clear();
        return new long[] {published.get(), lookups.get(), wrongLookups.get(), failures.get()};
    }
}
