package com.quarvel.toolbox.plugin;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * An application plugin as the native tests load it: its jar also holds the recording
 * ServerPubSub, and an application class loader defines both, so that the service class is found
 * only in the context of this class. Native code that runs on behalf of this class (its native
 * method, the JNI_OnLoad of a library that it loads) looks classes up through that loader.
 *
 * <p>nativePublish is registered by the test with RegisterNatives. Virtual threads are started
 * through reflection, so that the class compiles for Java 17 and loads on a JDK without them.
 */
public final class ServicePlugin {
    private ServicePlugin() {}

    /** Publishes the message on the channel through the native side; registered by the test. */
    static native void nativePublish(String channel, String message);

    /** Calls the native method from Java, so that this class is the caller of its lookups. */
    public static void publish(String channel, String message) {
        nativePublish(channel, message);
    }

    /** Loads a native library on behalf of this class: its JNI_OnLoad runs in this class's context. */
    public static void loadLibrary(String path) {
        System.load(path);
    }

    /** The running JDK's java.version, for messages. */
    public static String javaVersion() {
        return System.getProperty("java.version");
    }

    /** Whether this JDK starts virtual threads (Thread.ofVirtual, final since Java 21). */
    public static boolean virtualThreadsAvailable() {
        if (Runtime.version().feature() < 21) {
            return false;
        }
        try {
            Thread.class.getMethod("ofVirtual");
            return true;
        } catch (NoSuchMethodException e) {
            return false;
        }
    }

    private static Thread startVirtualThread(Runnable task) throws ReflectiveOperationException {
        Object builder = Thread.class.getMethod("ofVirtual").invoke(null);
        Method start = Class.forName("java.lang.Thread$Builder").getMethod("start", Runnable.class);
        try {
            return (Thread) start.invoke(builder, task);
        } catch (InvocationTargetException e) {
            throw new IllegalStateException("a virtual thread could not be started", e.getCause());
        }
    }

    private static final List<Thread> publishers = new ArrayList<>();
    private static final AtomicInteger failedPublishers = new AtomicInteger();

    /**
     * Starts `count` virtual threads, which wait until all have started and then each publish
     * once: thread i publishes "virtual i" on the channel through the native method.
     */
    public static synchronized void startVirtualPublishers(int count, String channel)
            throws ReflectiveOperationException {
        failedPublishers.set(0);
        CountDownLatch allStarted = new CountDownLatch(1);
        for (int i = 0; i < count; ++i) {
            String message = "virtual " + i;
            publishers.add(startVirtualThread(() -> {
                try {
                    allStarted.await();
                    nativePublish(channel, message);
                } catch (InterruptedException | RuntimeException | Error e) {
                    failedPublishers.incrementAndGet();
                }
            }));
        }
        allStarted.countDown();
    }

    /**
     * Waits up to timeoutMillis in all for the threads of startVirtualPublishers; gives the number
     * that are still alive plus the number that ended with an exception (0 when all went well).
     */
    public static synchronized int joinVirtualPublishers(long timeoutMillis)
            throws InterruptedException {
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
        int unfinished = 0;
        for (Thread thread : publishers) {
            long left = Math.max(1, (deadline - System.nanoTime()) / 1_000_000L);
            thread.join(left);
            if (thread.isAlive()) {
                ++unfinished;
            }
        }
        publishers.clear();
        return unfinished + failedPublishers.get();
    }

    /**
     * Hands a small task to a new virtual thread and waits for it, as a service's start-up might
     * hand work to a virtual-thread executor; gives what the task computed.
     */
    public static String runOnVirtualThread() throws ReflectiveOperationException,
            InterruptedException {
        StringBuilder result = new StringBuilder();
        Thread worker = startVirtualThread(() -> result.append("ran on a virtual thread"));
        worker.join();
        return result.toString();
    }
}
