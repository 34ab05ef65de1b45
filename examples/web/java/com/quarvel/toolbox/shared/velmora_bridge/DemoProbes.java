package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.concurrent.ThreadLocalRandom;

/**
 * The demo's benchmark hook, kept apart from what a host copies: probe messages that Java
 * publishes itself, through the service's own {@link ServerPubSub#publish}, at an average rate, on
 * a channel, so that the road can be measured without the bridge. Nothing of the service refers to
 * it: the demo's native probes start and stop it through JNI, once the service runs. Each holds its sequence number and the System.nanoTime() of its publication (the clock
 * that native code reads as CLOCK_MONOTONIC), so that a round trip that ends in native code can be
 * timed there. Each interval is drawn between half and one and a half periods, so that the probes
 * meet every phase of the periodic work around them.
 *
 * <p>Its one thread is a daemon; start() and stop() may be called from any thread.
 */
final class DemoProbes {
    private static final Object lock = new Object();
    // Guarded by lock: the thread that publishes, while there is one.
    private static Thread thread;

    private DemoProbes() {}

    /** Starts publishing perSecond probes a second, on average, on the channel; once. */
    static void start(String channel, int perSecond) {
        synchronized (lock) {
            if (thread == null && perSecond > 0) {
                thread = publisher(channel, perSecond);
                thread.start();
            }
        }
    }

    /** Ends the probes at their next wake-up. */
    static void stop() {
        synchronized (lock) {
            if (thread != null) {
                thread.interrupt();
                thread = null;
            }
        }
    }

    private static Thread publisher(String channel, int perSecond) {
        Thread probes = new Thread(() -> {
            final long period = 1_000_000_000L / perSecond;
            long next = System.nanoTime();
            for (long seq = 0; !Thread.currentThread().isInterrupted(); ++seq) {
                next += period / 2 + ThreadLocalRandom.current().nextLong(period);
                long wait = next - System.nanoTime();
                if (wait > 0) {
                    try {
                        Thread.sleep(wait / 1_000_000, (int) (wait % 1_000_000));
                    } catch (InterruptedException e) {
                        return;
                    }
                }
                ServerPubSub.publish(channel,
                        "{\"probe\":\"java\",\"seq\":" + seq + ",\"t0\":" + System.nanoTime() + "}",
                        "application/json");
            }
        }, "velmora-web-probe");
        probes.setDaemon(true);
        return probes;
    }
}
