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
 * publish, throw from every publish, call back into native code from inside a publish, and make
 * the JVM collect garbage for a long time while a native test publishes.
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
