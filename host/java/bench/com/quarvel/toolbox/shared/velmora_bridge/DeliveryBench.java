package com.quarvel.toolbox.shared.velmora_bridge;

/**
 * Two native delivery methods of one signature for the delivery benchmark: one whose
 * implementation the delivery library registers, one written by hand in the benchmark. Java calls
 * them in a loop, as a service's delivering thread calls its native method once per message.
 */
public final class DeliveryBench {
    private DeliveryBench() {}

    /** Implemented by the delivery library. */
    static native void libraryDeliver(String channel, String message, String extra);

    /** Implemented by the benchmark's hand-written JNI function. */
    static native void handDeliver(String channel, String message, String extra);

    /** Calls one of the two `count` times with the same texts. */
    public static void deliver(boolean library, int count, String channel, String message) {
        if (library) {
            for (int i = 0; i < count; ++i) {
                libraryDeliver(channel, message, null);
            }
        } else {
            for (int i = 0; i < count; ++i) {
                handDeliver(channel, message, null);
            }
        }
    }
}
