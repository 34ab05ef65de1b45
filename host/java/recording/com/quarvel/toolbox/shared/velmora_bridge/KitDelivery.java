package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * Delivery of a message to the native handler of a channel from a thread that Java starts, as the
 * host's service delivers a web client's message. The native method is registered by the test kit
 * (RegisterNatives); it looks the channel's handler up and hands it the message. The delivering
 * threads that have not ended are kept, so that the kit can wait for those that outlived their
 * deliverOnNewThread.
 */
public final class KitDelivery {
    private static final Set<Thread> running = new HashSet<>();

    private KitDelivery() {}

    /**
     * Looks the channel's handler up in native code and hands it the message; native code keeps
     * what happened under the token of the delivery.
     */
    static native void deliver(long token, String channel, String message);

    /**
     * Starts a Java thread of that name which calls deliver(token, channel, message), and waits up
     * to timeoutMillis for it to end. Gives "" when it returned, otherwise why not: the thread did
     * not end in time, or ended with an exception.
     */
    public static String deliverOnNewThread(
            long token, String channel, String message, String threadName, long timeoutMillis)
            throws InterruptedException {
        Throwable[] failure = {null};
        Thread thread =
                new Thread(
                        () -> {
                            try {
                                deliver(token, channel, message);
                            } catch (RuntimeException | Error e) {
                                failure[0] = e;
                            } finally {
                                synchronized (running) {
                                    running.remove(Thread.currentThread());
                                }
                            }
                        },
                        threadName);
        thread.setDaemon(true);
        synchronized (running) {
            running.add(thread);
        }
        thread.start();
        thread.join(timeoutMillis);
        if (thread.isAlive()) {
            return "the delivering thread had not returned after " + timeoutMillis + " ms";
        }
        if (failure[0] != null) {
            return "the delivering thread ended with " + failure[0];
        }
        return "";
    }

    /**
     * Waits up to timeoutMillis in all for the delivering threads that have not ended; gives how
     * many there were when it began (in [0]) and how many are still running (in [1]).
     */
    public static int[] awaitDeliveries(long timeoutMillis) throws InterruptedException {
        List<Thread> threads;
        synchronized (running) {
            threads = new ArrayList<>(running);
        }
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
        int still = 0;
        for (Thread thread : threads) {
            long left = (deadline - System.nanoTime()) / 1_000_000L;
            if (left > 0) {
                thread.join(left);
            }
            still += thread.isAlive() ? 1 : 0;
        }
        return new int[] {threads.size(), still};
    }
}
