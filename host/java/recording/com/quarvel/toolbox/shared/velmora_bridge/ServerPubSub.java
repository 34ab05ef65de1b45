package com.quarvel.toolbox.shared.velmora_bridge;

import java.lang.reflect.Constructor;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.HashMap;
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
 * <p>For the test kit it also records the calls of initialize apart from the others (they are made
 * by the binding's build, not by the code a test runs, so clear() keeps them), the thread of each
 * call (its name, and whether Java started it), and can be told to throw an exception of a given
 * class and text on the next or on every call of a method, or to take a given time in a method,
 * for every call of the method or only for its calls on one channel. The kit reads the records
 * in batches from an index on (callRecords), and waits for new ones without polling (awaitCalls).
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
        final String threadName;
        final boolean threadStartedByJava;

        Call(String method, String[] arguments) {
            Thread thread = Thread.currentThread();
            this.method = method;
            this.arguments = arguments;
            this.threadId = thread.getId();
            this.threadName = thread.getName();
            this.threadStartedByJava = STARTED_BY_JAVA.get();
        }
    }

    /** An exception the test asked for: thrown by the next call of a method, or by every call. */
    private static final class Throwing {
        final Constructor<? extends Throwable> constructor;
        final String text;
        final boolean everyCall;

        Throwing(Constructor<? extends Throwable> constructor, String text, boolean everyCall) {
            this.constructor = constructor;
            this.text = text;
            this.everyCall = everyCall;
        }
    }

    /**
     * Whether the calling thread was started by Java (Thread.start, a virtual thread) rather than
     * attached by native code: the bottom frame of a thread that Java started is its run method,
     * while a native thread's stack ends with the first Java method it called. A thread keeps its
     * origin, so the stack is walked once per thread.
     */
    private static final ThreadLocal<Boolean> STARTED_BY_JAVA =
            ThreadLocal.withInitial(
                    () -> {
                        StackTraceElement[] frames = Thread.currentThread().getStackTrace();
                        if (frames.length == 0) {
                            return false;
                        }
                        String bottom = frames[frames.length - 1].getClassName();
                        return bottom.equals("java.lang.Thread")
                                || bottom.equals("java.lang.VirtualThread")
                                || bottom.startsWith("java.util.concurrent.");
                    });

    private static final Object lock = new Object();
    private static final List<Call> calls = new ArrayList<>();
    // The calls of initialize since the class was loaded; clear() keeps them.
    private static final List<Call> initializeCalls = new ArrayList<>();
    private static final Map<Method, Integer> failuresRequested = new EnumMap<>(Method.class);
    private static final Map<Method, Long> callsByMethod = new EnumMap<>(Method.class);
    // Per method, the requests by channel; the null key is the request for every channel.
    private static final Map<Method, Map<String, Throwing>> throwing = new EnumMap<>(Method.class);
    private static final Map<Method, Map<String, Long>> delayMillis = new EnumMap<>(Method.class);
    // Grows with every clear(), so that a reader of the records knows that they started afresh.
    private static long epoch;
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
            if (recording) {
                initializeCalls.add(new Call(Method.initialize.name(), new String[0]));
            }
            throwIfRequested(Method.initialize, null);
        }
        delayIfRequested(Method.initialize, null);
        if (callbackInInitialize) {
            NativeHooks.duringCall("initialize", "");
        }
    }

    public static void publish(String channel, String message, String extra) {
        record(Method.publish, channel, new String[] {channel, message, extra});
        delayIfRequested(Method.publish, channel);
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
            record(method, channel, new String[] {channel, String.valueOf(flag)});
            if (method == Method.subscribe) {
                subscriptions.put(channel, flag);
            } else {
                subscriptions.remove(channel);
            }
        }
        delayIfRequested(method, channel);
        if (channel.equals(callbackChannel)) {
            NativeHooks.duringCall(method.name(), channel);
        }
    }

    // The call is recorded (or counted) before it fails, so a failing call is still seen.
    private static void record(Method method, String channel, String[] arguments) {
        synchronized (lock) {
            ++totalCalls;
            callsByMethod.merge(method, 1L, Long::sum);
            if (recording) {
                calls.add(new Call(method.name(), arguments));
                lock.notifyAll();
            }
            throwIfRequested(method, channel);
        }
    }

    // The request for the call's channel wins over the one for every channel. Runs under lock.
    private static void throwIfRequested(Method method, String channel) {
        Integer left = failuresRequested.remove(method);
        if (left != null) {
            if (left > 1) {
                failuresRequested.put(method, left - 1);
            }
            throw new RuntimeException(FAILURE_MESSAGE);
        }
        Map<String, Throwing> requests = throwing.get(method);
        if (requests == null) {
            return;
        }
        String key = channel != null && requests.containsKey(channel) ? channel : null;
        Throwing requested = requests.get(key);
        if (requested != null) {
            if (!requested.everyCall) {
                requests.remove(key);
            }
            throwUnchecked(requested);
        }
    }

    // The service's methods declare no checked exception, but a service may still throw one; the
    // generic cast lets a checked class be thrown as it stands.
    @SuppressWarnings("unchecked")
    private static <T extends Throwable> void throwUnchecked(Throwing requested) throws T {
        Throwable made;
        try {
            made = requested.constructor.newInstance(requested.text);
        } catch (ReflectiveOperationException e) {
            made = new IllegalStateException("the test's exception could not be made", e);
        }
        throw (T) made;
    }

    // The delay in force for a call of the method on the channel: the channel's own, else the
    // one for every channel, else none. Runs under lock.
    private static long delayFor(Method method, String channel) {
        Map<String, Long> delays = delayMillis.get(method);
        if (delays == null) {
            return 0;
        }
        Long millis = channel != null ? delays.get(channel) : null;
        if (millis == null) {
            millis = delays.get(null);
        }
        return millis == null ? 0 : millis;
    }

    // Waits until the call's start plus the delay in force has passed. The wait wakes at every
    // change of the delays (and at every call recorded) to look again, so that zero, a shorter
    // delay or clear() ends a delay already under way. It gives up the lock, so that other
    // threads' calls go on meanwhile.
    private static void delayIfRequested(Method method, String channel) {
        long start = System.nanoTime();
        synchronized (lock) {
            for (; ; ) {
                long left = delayFor(method, channel) * 1_000_000L - (System.nanoTime() - start);
                if (left <= 0) {
                    return;
                }
                try {
                    lock.wait(Math.max(1L, left / 1_000_000L));
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    return;
                }
            }
        }
    }

    /** How often initialize was called since the class was loaded; clear() does not reset it. */
    public static int initializeCount() {
        synchronized (lock) {
            return initializeCount;
        }
    }

    /** The version of the recording class's query methods, by which the test kit knows it. */
    public static int kitRecordingVersion() {
        return 2;
    }

    /**
     * The recorded calls of publish, subscribe and unsubscribe from index from on, at most max of
     * them, flat: first the number of clear() calls so far (the epoch, in decimal), then for each
     * call its method's name, its thread's name, "true" or "false" for whether Java started that
     * thread, the number of its arguments in decimal, and the arguments as received (a null
     * argument as a null element). An index past the end gives the epoch alone.
     */
    public static String[] callRecords(int from, int max) {
        synchronized (lock) {
            return flatRecords(calls, from, max, epoch);
        }
    }

    /** As callRecords, for the calls of initialize since the class was loaded. */
    public static String[] initializeRecords(int from, int max) {
        synchronized (lock) {
            return flatRecords(initializeCalls, from, max, 0);
        }
    }

    private static String[] flatRecords(List<Call> records, int from, int max, long epochNow) {
        List<String> flat = new ArrayList<>();
        flat.add(Long.toString(epochNow));
        int end = Math.min(records.size(), from + Math.max(0, max));
        for (int index = Math.max(0, from); index < end; ++index) {
            Call call = records.get(index);
            flat.add(call.method);
            flat.add(call.threadName);
            flat.add(String.valueOf(call.threadStartedByJava));
            flat.add(Integer.toString(call.arguments.length));
            for (String argument : call.arguments) {
                flat.add(argument);
            }
        }
        return flat.toArray(new String[0]);
    }

    /**
     * Waits up to timeoutMillis until more than count calls are recorded or clear() has begun a
     * new epoch; true when either happened.
     */
    public static boolean awaitCalls(long epochSeen, int count, long timeoutMillis)
            throws InterruptedException {
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
        synchronized (lock) {
            for (; ; ) {
                if (epoch != epochSeen || calls.size() > count) {
                    return true;
                }
                long left = deadline - System.nanoTime();
                if (left <= 0) {
                    return false;
                }
                lock.wait(Math.max(1L, left / 1_000_000L));
            }
        }
    }

    /** The number of recorded calls of initialize, publish, subscribe and unsubscribe. */
    public static int callCount() {
        synchronized (lock) {
            return calls.size();
        }
    }

    /**
     * The name of the method of the recorded call at index: "initialize", "publish", "subscribe",
     * "unsubscribe".
     */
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

    /** The name of the thread that made the recorded call at index, when it made it. */
    public static String callThreadName(int index) {
        synchronized (lock) {
            return calls.get(index).threadName;
        }
    }

    /** Whether Java started the thread that made the recorded call at index. */
    public static boolean callThreadStartedByJava(int index) {
        synchronized (lock) {
            return calls.get(index).threadStartedByJava;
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
     * Forgets that the channel is subscribed, without a call of unsubscribe: for a test kit that
     * cleans up after a test whose channel native code no longer knows.
     */
    public static void forgetSubscription(String channel) {
        synchronized (lock) {
            subscriptions.remove(channel);
        }
    }

    /**
     * Forgets the recorded calls (but those of initialize), every pending failure request,
     * exception and delay (a delay under way ends), and the call-back settings; recording is
     * switched on and a new epoch begins. The subscribed channels are kept.
     */
    public static void clear() {
        synchronized (lock) {
            calls.clear();
            failuresRequested.clear();
            throwing.clear();
            delayMillis.clear();
            recording = true;
            ++epoch;
            lock.notifyAll();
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

    /**
     * The next call (everyCall false) or every call of the named method ("initialize", "publish",
     * "subscribe" or "unsubscribe") on the channel (every channel when null) throws a new
     * exception of the named class (a binary name, such as "java.lang.IllegalStateException",
     * found through this class's loader) made with its String constructor and the text, after the
     * call was recorded. A request for one channel wins over the one for every channel. Replaces
     * an earlier request of the method and channel; a null class name withdraws it. Throws
     * IllegalArgumentException when the class is not a Throwable with a public String
     * constructor, or when a channel is named for initialize, which has none.
     */
    public static void throwOnCalls(
            String method, boolean everyCall, String exceptionClass, String text, String channel) {
        Method which = Method.valueOf(method);
        if (which == Method.initialize && channel != null) {
            throw new IllegalArgumentException("initialize has no channel");
        }
        if (exceptionClass == null) {
            synchronized (lock) {
                throwing.getOrDefault(which, new HashMap<>()).remove(channel);
            }
            return;
        }
        Constructor<? extends Throwable> constructor;
        try {
            Class<?> found =
                    Class.forName(exceptionClass, true, ServerPubSub.class.getClassLoader());
            constructor = found.asSubclass(Throwable.class).getConstructor(String.class);
        } catch (ClassNotFoundException | ClassCastException | NoSuchMethodException e) {
            throw new IllegalArgumentException(
                    exceptionClass + " is not a Throwable class with a public String constructor",
                    e);
        }
        synchronized (lock) {
            throwing.computeIfAbsent(which, m -> new HashMap<>())
                    .put(channel, new Throwing(constructor, text, everyCall));
        }
    }

    /**
     * Every later call of the named method on the channel (every channel when null) takes that
     * long before it returns; a call under way takes its start plus the delay now in force, so 0
     * ends its delay. A delay for one channel wins over the one for every channel. Throws
     * IllegalArgumentException when a channel is named for initialize, which has none.
     */
    public static void delayCalls(String method, long millis, String channel) {
        Method which = Method.valueOf(method);
        if (which == Method.initialize && channel != null) {
            throw new IllegalArgumentException("initialize has no channel");
        }
        synchronized (lock) {
            delayMillis.computeIfAbsent(which, m -> new HashMap<>()).put(channel, millis);
            lock.notifyAll();
        }
    }
}
