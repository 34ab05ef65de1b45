package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.concurrent.ThreadLocalRandom;

/**
 * Allocation load for the publisher's pause benchmark: a Java thread that allocates the way a busy
 * service does, requests' short-lived garbage beside a large working set whose entries are
 * replaced at random, so that the collector's pauses (young and mixed) come often and some are
 * long. Runs until stop().
 */
public final class GcLoad {
    private static volatile boolean running;
    private static volatile Thread thread;
    private static volatile long sink;

    private GcLoad() {}

    /** Starts the allocating thread with a working set of about `workingSetMiB` MiB. */
    public static void start(int workingSetMiB) {
        running = true;
        Thread t =
                new Thread(
                        () -> {
                            int entries = workingSetMiB * 1024;
                            byte[][] workingSet = new byte[entries][];
                            ThreadLocalRandom random = ThreadLocalRandom.current();
                            long checksum = 0;
                            while (running) {
                                // A request's garbage: a few short-lived objects.
                                for (int i = 0; i < 16; ++i) {
                                    byte[] scratch = new byte[64 + random.nextInt(512)];
                                    checksum += scratch.length;
                                }
                                // The working set changes: one entry of about 1 KiB replaced.
                                workingSet[random.nextInt(entries)] =
                                        new byte[512 + random.nextInt(1024)];
                            }
                            sink = checksum;
                        },
                        "allocating service");
        t.setDaemon(true);
        thread = t;
        t.start();
    }

    public static void stop() throws InterruptedException {
        running = false;
        Thread t = thread;
        if (t != null) {
            t.join();
        }
    }
}
