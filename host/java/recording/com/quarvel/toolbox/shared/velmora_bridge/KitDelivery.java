package com.quarvel.toolbox.shared.velmora_bridge;

/**
 * Delivery of a message to the native handler of a channel from a thread that Java starts, as the
 * host's service delivers a web client's message. The native method is registered by the test kit
 * (RegisterNatives); it looks the channel's handler up and hands it the message.
 */
public final class KitDelivery {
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
                            }
                        },
                        threadName);
        thread.setDaemon(true);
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
}
