package com.quarvel.toolbox.shared.velmora_bridge;

import java.lang.management.ManagementFactory;

/** What native tests need to know about the JVM they run in. */
public final class JvmProbe {
    private JvmProbe() {}

    /** The number of live Java threads, daemons included (attached native threads count). */
    public static int liveThreadCount() {
        return ManagementFactory.getThreadMXBean().getThreadCount();
    }

    /** The names of the live Java threads, one per line, for failure messages. */
    public static String liveThreadNames() {
        StringBuilder names = new StringBuilder();
        for (Thread thread : Thread.getAllStackTraces().keySet()) {
            names.append(thread.getName()).append(thread.isDaemon() ? " (daemon)\n" : "\n");
        }
        return names.toString();
    }

    /** Bytes of Java heap in use after collecting garbage until the figure settles. */
    public static long heapUsedAfterGc() {
        Runtime runtime = Runtime.getRuntime();
        long used = Long.MAX_VALUE;
        for (int round = 0; round < 10; ++round) {
            System.gc();
            long now = runtime.totalMemory() - runtime.freeMemory();
            if (now >= used) {
                return now;
            }
            used = now;
        }
        return used;
    }
}
