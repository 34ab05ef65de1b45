package com.quarvel.toolbox.shared.velmora_bridge;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Test stand-in for the host's publish/subscribe service that checks the order of what it receives
 * rather than recording it, so that millions of messages cost no memory: each message is "P S",
 * producer number P (0 to 63) and its sequence number S, and the service keeps per producer and per
 * channel how many arrived, the last sequence number and how many arrived out of order (a sequence
 * number not above the one before, so a duplicate too). It can also take a set time in every
 * publish, hold every publish inside until the test lets it go, throw from every publish, call back
 * into native code from inside a publish and from a shutdown hook, and make the JVM collect garbage
 * for a long time while a native test publishes.
 *
 * <p>Native test code reads the figures through JNI, so the query methods take and return only
 * int, long, boolean and String. All methods may be called from any thread at once.
 */
public final class ServerPubSub {
    private static final int PRODUCERS = 64;

    private static final class Order {
        long received;
        long last = -1;
        long outOfOrder;

        void take(long sequence) {
            ++received;
            if (sequence <= last) {
                ++outOfOrder;
            }
            last = sequence;
        }
    }

    private static final Object lock = new Object();
    private static final Order[] producers = new Order[PRODUCERS];
    private static final Map<String, Order> channels = new HashMap<>();
    private static long received;
    private static long malformed;
    private static String lastThreadName = "";
    private static long otherThreads;
    private static String expectedThreadName = "";

    // While holding, every publish waits inside once it has been counted; held is how many wait.
    private static final Object holdLock = new Object();
    private static boolean holding;
    private static long held;

    private static volatile long delayMillis;
    private static volatile boolean throwing;
    private static volatile boolean callingBack;
    // Held live by the collection thread while it collects, so that the collection has work.
    private static volatile List<long[]> liveSet;
    private static volatile Thread collector;

    static {
        reset();
    }

    private ServerPubSub() {}

    public static void initialize() {}

    public static void publish(String channel, String message, String extra) {
        long sequence = -1;
        int producer = -1;
        int space = message.indexOf(' ');
        if (space > 0) {
            try {
                producer = Integer.parseInt(message.substring(0, space));
                sequence = Long.parseLong(message.substring(space + 1));
            } catch (NumberFormatException e) {
                producer = -1;
            }
        }
        String threadName = Thread.currentThread().getName();
        synchronized (lock) {
            ++received;
            lastThreadName = threadName;
            if (!threadName.equals(expectedThreadName)) {
                ++otherThreads;
            }
            if (producer < 0 || producer >= PRODUCERS) {
                ++malformed;
            } else {
                producers[producer].take(sequence);
                channels.computeIfAbsent(channel, c -> new Order()).take(sequence);
            }
        }
        if (callingBack) {
            duringPublish(channel);
        }
        hold();
        long until = System.nanoTime() + delayMillis * 1_000_000L;
        while (delayMillis > 0 && System.nanoTime() < until) {
            try {
                Thread.sleep(0, 200_000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                break;
            }
        }
        if (throwing) {
            throw new IllegalStateException("publish refused by the test");
        }
    }

    public static void subscribe(String channel, boolean subscriptionFlag) {}

    public static void unsubscribe(String channel, boolean subscriptionFlag) {}

    /** Registered by the test; called inside publish while callingBack is set. */
    private static native void duringPublish(String channel);

    /** Registered by the test; called by the shutdown hook that callDuringShutdown() adds. */
    private static native void duringShutdown();

    // An interrupt does not end the hold: a test that holds a publish knows it is still inside
    // until the test itself lets it go.
    private static void hold() {
        synchronized (holdLock) {
            if (!holding) {
                return;
            }
            ++held;
            holdLock.notifyAll();
            boolean interrupted = false;
            while (holding) {
                try {
                    holdLock.wait();
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
            --held;
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** Forgets every figure and every request; the thread name expected is the one given. */
    public static void reset(String threadName) {
        synchronized (lock) {
            for (int i = 0; i < PRODUCERS; ++i) {
                producers[i] = new Order();
            }
            channels.clear();
            received = 0;
            malformed = 0;
            lastThreadName = "";
            otherThreads = 0;
            expectedThreadName = threadName;
        }
        setHolding(false);
        delayMillis = 0;
        throwing = false;
        callingBack = false;
    }

    private static void reset() {
        reset("");
    }

    /** Every later publish takes this long, also one under way (0 ends its wait). */
    public static void setDelayMillis(long millis) {
        delayMillis = millis;
    }

    /**
     * While set, every publish that comes waits inside, after it has been counted and before the
     * delay, until it is cleared; clearing it lets every held publish go on.
     */
    public static void setHolding(boolean hold) {
        synchronized (holdLock) {
            holding = hold;
            holdLock.notifyAll();
        }
    }

    /** How many publishes are held inside now. */
    public static long held() {
        synchronized (holdLock) {
            return held;
        }
    }

    /** Waits until at least `count` publishes are held, up to `millis`; whether they were. */
    public static boolean awaitHeld(long count, long millis) throws InterruptedException {
        long until = System.nanoTime() + millis * 1_000_000L;
        synchronized (holdLock) {
            while (held < count) {
                long left = until - System.nanoTime();
                if (left <= 0) {
                    return false;
                }
                holdLock.wait(left / 1_000_000L + 1);
            }
            return true;
        }
    }

    /**
     * Adds a shutdown hook that calls the native duringShutdown(), so that a test can act while
     * DestroyJavaVM runs the hooks and hold DestroyJavaVM there for as long as its native method
     * does not return.
     */
    public static void callDuringShutdown() {
        Thread hook = new Thread(ServerPubSub::duringShutdown, "shutdown hook");
        Runtime.getRuntime().addShutdownHook(hook);
    }

    public static void setThrowing(boolean throwEveryPublish) {
        throwing = throwEveryPublish;
    }

    public static void setCallingBack(boolean callBack) {
        callingBack = callBack;
    }

    public static long received() {
        synchronized (lock) {
            return received;
        }
    }

    public static long malformed() {
        synchronized (lock) {
            return malformed;
        }
    }

    public static long receivedFrom(int producer) {
        synchronized (lock) {
            return producers[producer].received;
        }
    }

    public static long lastFrom(int producer) {
        synchronized (lock) {
            return producers[producer].last;
        }
    }

    public static long outOfOrderFrom(int producer) {
        synchronized (lock) {
            return producers[producer].outOfOrder;
        }
    }

    public static long receivedOn(String channel) {
        synchronized (lock) {
            Order order = channels.get(channel);
            return order == null ? 0 : order.received;
        }
    }

    public static long lastOn(String channel) {
        synchronized (lock) {
            Order order = channels.get(channel);
            return order == null ? -1 : order.last;
        }
    }

    public static long outOfOrderOn(String channel) {
        synchronized (lock) {
            Order order = channels.get(channel);
            return order == null ? 0 : order.outOfOrder;
        }
    }

    public static String lastThreadName() {
        synchronized (lock) {
            return lastThreadName;
        }
    }

    /** Publishes that came on a thread not named as reset() said. */
    public static long otherThreads() {
        synchronized (lock) {
            return otherThreads;
        }
    }

    /**
     * Starts a Java thread that fills the heap with a live set of about liveMiB MiB of small arrays
     * and then collects it fully `collections` times, holding it live: each full collection has to
     * trace all of it. Returns at once; collectionDone() tells when the thread has ended.
     */
    public static void startLongCollection(int liveMiB, int collections) {
        Thread thread =
                new Thread(
                        () -> {
                            List<long[]> live = new ArrayList<>();
                            for (long bytes = 0; bytes < liveMiB * 1024L * 1024L; bytes += 64 * 8) {
                                live.add(new long[64]);
                            }
                            liveSet = live;
                            for (int i = 0; i < collections; ++i) {
                                System.gc();
                            }
                            liveSet = null;
                        },
                        "long collection");
        thread.setDaemon(true);
        collector = thread;
        thread.start();
    }

    public static boolean collectionDone() throws InterruptedException {
        Thread thread = collector;
        return thread == null || !thread.isAlive();
    }

    /** The time all of the JVM's collectors have spent so far, in milliseconds. */
    public static long collectionMillis() {
        long total = 0;
        for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
            total += Math.max(0, bean.getCollectionTime());
        }
        return total;
    }
}
