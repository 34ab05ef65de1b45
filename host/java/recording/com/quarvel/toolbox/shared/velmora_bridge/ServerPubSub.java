package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.ArrayList;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;

/**
 * Test stand-in for the host's publish/subscribe service: records every call of publish, subscribe
 * and unsubscribe with its arguments, counts the calls of initialize, and can be told to make the
 * next call of a method throw. Native test code reads the records back through JNI, so the query
 * methods below take and return only int, long, boolean, String and String[].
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
    private static boolean recording = true;
    private static int initializeCount;
    private static long totalCalls;

    private ServerPubSub() {}

    public static void initialize() {
        synchronized (lock) {
            ++initializeCount;
            throwIfRequested(Method.initialize);
        }
    }

    public static void publish(String channel, String message, String extra) {
        record(Method.publish, new String[] {channel, message, extra});
    }

    public static void subscribe(String channel, boolean subscriptionFlag) {
        record(Method.subscribe, new String[] {channel, String.valueOf(subscriptionFlag)});
    }

    public static void unsubscribe(String channel, boolean subscriptionFlag) {
        record(Method.unsubscribe, new String[] {channel, String.valueOf(subscriptionFlag)});
    }

    // The call is recorded (or counted) before it fails, so a failing call is still seen.
    private static void record(Method method, String[] arguments) {
        synchronized (lock) {
            ++totalCalls;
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

    /** Forgets the recorded calls and every pending failure request; recording is switched on. */
    public static void clear() {
        synchronized (lock) {
            calls.clear();
            failuresRequested.clear();
            recording = true;
        }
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
