package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.ArrayList;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * Test stand-in for the host's publish/subscribe service: records every call of publish, subscribe
 * and unsubscribe with its arguments, counts the calls of initialize, and can be told to make the
 * next call of a method throw. Native test code reads the records back through JNI, so the query
 * methods below take and return only int, long, boolean, String and String[].
 *
 * <p>It also keeps the channels that its subscribe and unsubscribe calls left subscribed, and it
 * can be told to call back into native code (NativeHooks.duringCall) from inside initialize and
 * from inside subscribe and unsubscribe of one channel, to take the class's own lock in subscribe,
 * and to deliver a message to native code from a thread of its own that holds that lock.
 *
 * <p>All methods may be called from any thread at once.
 */
public final class ServerPubSub {
    /** The text of the RuntimeException thrown by a call that was told to fail. */
    public static final String FAILURE_MESSAGE = "ServerPubSub failure requested by the test";

    private enum Method {
        initialize,
        publish,
        subscribe,
        unsubscribe
    }

    private static final class Call {
        final String method;
        final String[] arguments;
        final long threadId;

        Call(String method, String[] arguments, long threadId) {
            this.method = method;
            this.arguments = arguments;
            this.threadId = threadId;
        }
    }

    private static final Object lock = new Object();
    private static final List<Call> calls = new ArrayList<>();
    private static final Map<Method, Integer> failuresRequested = new EnumMap<>(Method.class);
    private static final Map<Method, Long> callsByMethod = new EnumMap<>(Method.class);
    // Channel to flag, for each channel that a subscribe left subscribed and no unsubscribe ended.
    private static final Map<String, Boolean> subscriptions = new TreeMap<>();
    private static boolean recording = true;
    private static int initializeCount;
    private static long totalCalls;

    private static volatile boolean callbackInInitialize;
    private static volatile String callbackChannel;
    private static volatile boolean subscribeHoldsClassLock;
    private static volatile Thread deliveryThread;
    private static volatile String deliveryOutcome = "not started";

    private ServerPubSub() {}

    public static void initialize() {
        synchronized (lock) {
            ++initializeCount;
            throwIfRequested(Method.initialize);
        }
        if (callbackInInitialize) {
            NativeHooks.duringCall("initialize", "");
        }
    }

    public static void publish(String channel, String message, String extra) {
        record(Method.publish, new String[] {channel, message, extra});
    }

    public static void subscribe(String channel, boolean subscriptionFlag) {
        if (subscribeHoldsClassLock) {
            synchronized (ServerPubSub.class) {
                changeSubscription(Method.subscribe, channel, subscriptionFlag);
            }
        } else {
            changeSubscription(Method.subscribe, channel, subscriptionFlag);
        }
    }

    public static void unsubscribe(String channel, boolean subscriptionFlag) {
        changeSubscription(Method.unsubscribe, channel, subscriptionFlag);
    }

    // A call that was told to fail changes no subscription. The call back into native code comes
    // after the change, outside the recording lock.
    private static void changeSubscription(Method method, String channel, boolean flag) {
        synchronized (lock) {
            record(method, new String[] {channel, String.valueOf(flag)});
            if (method == Method.subscribe) {
                subscriptions.put(channel, flag);
            } else {
                subscriptions.remove(channel);
            }
        }
        if (channel.equals(callbackChannel)) {
            NativeHooks.duringCall(method.name(), channel);
        }
    }

    // The call is recorded (or counted) before it fails, so a failing call is still seen.
    private static void record(Method method, String[] arguments) {
        synchronized (lock) {
            ++totalCalls;
            callsByMethod.merge(method, 1L, Long::sum);
            if (recording) {
                calls.add(new Call(method.name(), arguments, Thread.currentThread().getId()));
            }
            throwIfRequested(method);
        }
    }

    private static void throwIfRequested(Method method) {
        Integer left = failuresRequested.remove(method);
        if (left != null) {
            if (left > 1) {
                failuresRequested.put(method, left - 1);
            }
            throw new RuntimeException(FAILURE_MESSAGE);
        }
    }

    /** How often initialize was called since the class was loaded; clear() does not reset it. */
    public static int initializeCount() {
        synchronized (lock) {
            return initializeCount;
        }
    }

    /** The number of recorded calls of publish, subscribe and unsubscribe. */
    public static int callCount() {
        synchronized (lock) {
            return calls.size();
        }
    }

    /** The name of the method of the recorded call at index: "publish", "subscribe", "unsubscribe". */
    public static String callMethod(int index) {
        synchronized (lock) {
            return calls.get(index).method;
        }
    }

    /**
     * The arguments of the recorded call at index, in the order of the method's parameters; a flag
     * as "true" or "false". Strings are handed back as received, so their UTF-16 units can be
     * compared one by one.
     */
    public static String[] callArguments(int index) {
        synchronized (lock) {
            return calls.get(index).arguments.clone();
        }
    }

    /** The id of the Java thread that made the recorded call at index. */
    public static long callThreadId(int index) {
        synchronized (lock) {
            return calls.get(index).threadId;
        }
    }

    /**
     * All calls of publish, subscribe and unsubscribe since the class was loaded, also those made
     * while recording was off; clear() does not reset it.
     */
    public static long totalCalls() {
        synchronized (lock) {
            return totalCalls;
        }
    }

    /**
     * All calls of the named method ("publish", "subscribe" or "unsubscribe") since the class was
     * loaded, also those made while recording was off; clear() does not reset it.
     */
    public static long totalCallsOf(String method) {
        synchronized (lock) {
            return callsByMethod.getOrDefault(Method.valueOf(method), 0L);
        }
    }

    /** The channels that Java holds subscribed, in the order of String.compareTo. */
    public static String[] subscribedChannels() {
        synchronized (lock) {
            return subscriptions.keySet().toArray(new String[0]);
        }
    }

    /**
     * Forgets the recorded calls, every pending failure request and the call-back settings;
     * recording is switched on. The subscribed channels are kept.
     */
    public static void clear() {
        synchronized (lock) {
            calls.clear();
            failuresRequested.clear();
            recording = true;
        }
        callbackInInitialize = false;
        callbackChannel = null;
        subscribeHoldsClassLock = false;
    }

    /** Whether initialize calls NativeHooks.duringCall("initialize", "") before it returns. */
    public static void setCallbackInInitialize(boolean on) {
        callbackInInitialize = on;
    }

    /**
     * Every later subscribe and unsubscribe of this channel (none when null) calls
     * NativeHooks.duringCall with the method's name and the channel before it returns.
     */
    public static void setCallbackChannel(String channel) {
        callbackChannel = channel;
    }

    /** Whether subscribe runs holding the lock of the class ServerPubSub, as a service might. */
    public static void setSubscribeHoldsClassLock(boolean on) {
        subscribeHoldsClassLock = on;
    }

    /**
     * Starts a Java thread that takes the lock of the class ServerPubSub, waits until another
     * thread is blocked on that lock inside subscribe, and then, still holding the lock, hands the
     * channel to native code with NativeHooks.duringCall("deliver", channel). Gives up after
     * timeoutMillis. deliveryOutcome() tells how far it got.
     */
    public static void startDelivery(String channel, long timeoutMillis) {
        deliveryOutcome = "started";
        deliveryThread = new Thread(() -> deliverUnderClassLock(channel, timeoutMillis),
                "ServerPubSub delivery");
        deliveryThread.setDaemon(true);
        deliveryThread.start();
    }

    /**
     * "started", "holding the lock" (waiting for a thread blocked in subscribe), "delivering"
     * (inside the native call), "delivered", or why the delivery was given up.
     */
    public static String deliveryOutcome() {
        return deliveryOutcome;
    }

    /** Waits up to timeoutMillis for the delivery thread to end; true when it has ended. */
    public static boolean joinDelivery(long timeoutMillis) throws InterruptedException {
        Thread thread = deliveryThread;
        if (thread == null) {
            return true;
        }
        thread.join(timeoutMillis);
        return !thread.isAlive();
    }

    private static void deliverUnderClassLock(String channel, long timeoutMillis) {
        synchronized (ServerPubSub.class) {
            deliveryOutcome = "holding the lock";
            long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
            while (!someThreadBlockedInSubscribe()) {
                if (System.nanoTime() - deadline > 0) {
                    deliveryOutcome = "no thread was blocked in subscribe";
                    return;
                }
                try {
                    Thread.sleep(1);
                } catch (InterruptedException e) {
                    deliveryOutcome = "interrupted";
                    return;
                }
            }
            deliveryOutcome = "delivering";
            NativeHooks.duringCall("deliver", channel);
            deliveryOutcome = "delivered";
        }
    }

    private static boolean someThreadBlockedInSubscribe() {
        for (Map.Entry<Thread, StackTraceElement[]> entry : Thread.getAllStackTraces().entrySet()) {
            if (entry.getKey().getState() != Thread.State.BLOCKED) {
                continue;
            }
            for (StackTraceElement frame : entry.getValue()) {
                if (frame.getClassName().equals(ServerPubSub.class.getName())
                        && frame.getMethodName().equals("subscribe")) {
                    return true;
                }
            }
        }
        return false;
    }

    /** While off, calls are only counted in totalCalls(), so long loops keep no objects alive. */
    public static void setRecording(boolean on) {
        synchronized (lock) {
            recording = on;
        }
    }

    /**
     * Makes the next call of the named method ("initialize", "publish", "subscribe" or
     * "unsubscribe") throw a RuntimeException with FAILURE_MESSAGE after it was recorded.
     */
    public static void failNextCall(String method) {
        failNextCalls(method, 1);
    }

    /** As failNextCall, for the next count calls of the method; replaces an earlier request. */
    public static void failNextCalls(String method, int count) {
        synchronized (lock) {
            if (count > 0) {
                failuresRequested.put(Method.valueOf(method), count);
            } else {
                failuresRequested.remove(Method.valueOf(method));
            }
        }
    }
}
