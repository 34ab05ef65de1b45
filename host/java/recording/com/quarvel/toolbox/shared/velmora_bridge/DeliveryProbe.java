package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A service class's native delivery method, as the delivery library's tests register it and call
 * it: deliverToNative is the method whose implementation the library registers; deliverThroughHost
 * is a native method of the test's own, which hands the strings to the library with
 * deliverFromJava. Each call is made from Java, so that the native code runs on behalf of this
 * class, and gives what the caller's Java frames saw: "" when the call returned, otherwise the
 * Throwable's toString() (UnsatisfiedLinkError before registration).
 */
public final class DeliveryProbe {
    private static final AtomicBoolean delivering = new AtomicBoolean();
    private static final AtomicLong deliveries = new AtomicLong();
    private static final List<Thread> deliverers = new ArrayList<>();

    private DeliveryProbe() {}

    /** The method whose implementation the delivery library registers. */
    static native void deliverToNative(String channel, String message, String extra);

    /** A native method of the test's own; `raiseFirst` asks it to raise an exception first. */
    static native void deliverThroughHost(String channel, String message, boolean raiseFirst);

    /** Calls deliverToNative on the calling thread. */
    public static String deliver(String channel, String message, String extra) {
        try {
            deliverToNative(channel, message, extra);
            return "";
        } catch (Throwable e) {
            return e.toString();
        }
    }

    /** Calls deliverThroughHost on the calling thread. */
    public static String deliverThroughHostMethod(
            String channel, String message, boolean raiseFirst) {
        try {
            deliverThroughHost(channel, message, raiseFirst);
            return "";
        } catch (Throwable e) {
            return e.toString();
        }
    }

    /** As deliver, on a new Java thread of that name, which it waits for. */
    public static String deliverOnNewThread(
            String channel, String message, String extra, String threadName)
            throws InterruptedException {
        String[] outcome = {"the thread did not run"};
        Thread thread = new Thread(() -> outcome[0] = deliver(channel, message, extra), threadName);
        thread.start();
        thread.join();
        return outcome[0];
    }

    /**
     * Delivers a message of `length` copies of `unit`, made here in Java; "OutOfMemoryError" when
     * the heap cannot hold it.
     */
    public static String deliverRepeated(String channel, char unit, int length) {
        String message;
        try {
            message = String.valueOf(unit).repeat(length);
        } catch (OutOfMemoryError e) {
            return "OutOfMemoryError";
        }
        return deliver(channel, message, "");
    }

    /**
     * Starts `threads` daemon threads, each of which delivers the message on the channel, again
     * and again, until stopDelivering().
     */
    public static synchronized void startDelivering(int threads, String channel, String message) {
        delivering.set(true);
        for (int i = 0; i < threads; ++i) {
            Thread thread = new Thread(() -> {
                while (delivering.get()) {
                    deliver(channel, message, "");
                    deliveries.incrementAndGet();
                }
            }, "delivering " + i);
            thread.setDaemon(true);
            thread.start();
            deliverers.add(thread);
        }
    }

    /** Ends the threads of startDelivering and waits for them. */
    public static synchronized void stopDelivering() throws InterruptedException {
        delivering.set(false);
        for (Thread thread : deliverers) {
            thread.join();
        }
        deliverers.clear();
    }

    /** The deliveries that the threads of startDelivering have made so far. */
    public static long deliveriesMade() {
        return deliveries.get();
    }
}
