package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The event hub alone, with no server and no JNI: ids, replay from a last id, eviction of the
 * fullest client when all queues together go over their bytes, and the total held given back by
 * clients that go away. A plain main that prints each case and exits with 1 when one failed.
 */
final class EventHubTest {
    private static final long LARGE = 1L << 40;

    private interface Case {
        void run() throws Exception;
    }

    public static void main(String[] args) {
        Object[][] cases = {
            {"ids increase from 1 and hello gives the last one", (Case) EventHubTest::idsIncrease},
            {"replay gives what the ring holds and tells the rest as dropped",
                (Case) EventHubTest::replayFromLastId},
            {"a full budget evicts the client that holds the most",
                (Case) EventHubTest::fullBudgetEvictsTheFullest},
            {"clients that go away give back every byte, in flight too",
                (Case) EventHubTest::closedClientsGiveBackTheirBytes},
            {"controls and channel names count against a client's bound and close it past it",
                (Case) EventHubTest::controlsAndChannelsAreBounded},
            {"controls and channel names count against the total that all clients share",
                (Case) EventHubTest::controlsAndChannelsCountInTheTotal},
            {"the hub admits no more clients than its slots, and a released slot is free again",
                (Case) EventHubTest::slotsAreBounded},
            {"a change of the native channels is told to every open client, in order",
                (Case) EventHubTest::nativeChannelsAreTold},
        };
        int failed = 0;
        for (Object[] each : cases) {
            try {
                ((Case) each[1]).run();
                System.out.println("ok   " + each[0]);
            } catch (Throwable e) {
                ++failed;
                System.out.println("FAIL " + each[0] + ": " + e);
            }
        }
        System.exit(failed == 0 ? 0 : 1);
    }

    private static void check(boolean condition, String what) {
        if (!condition) {
            throw new AssertionError(what);
        }
    }

    private static void equal(Object expected, Object actual, String what) {
        check(expected.equals(actual), what + ": expected " + expected + ", got " + actual);
    }

    /** What one write of a client's stream carried. */
    private static final class Written {
        final List<String> controls = new ArrayList<>();
        long dropped;
        final List<Long> ids = new ArrayList<>();
    }

    /**
     * Streams the client once: its first write (controls, the dropped count and the waiting
     * events, which fit one batch here), after which the client is closed.
     */
    private static Written drainOnce(WebClient client) throws Exception {
        Written written = new Written();
        Thread thread = streaming(client, (controls, dropped, events) -> {
            for (WebClient.Control control : controls) {
                written.controls.add(control.name + control.fields.object());
            }
            written.dropped = dropped;
            for (WebEvent event : events) {
                written.ids.add(event.id);
            }
            client.close();
        });
        thread.start();
        thread.join(10_000);
        check(!thread.isAlive(), "the stream ended after its first write");
        return written;
    }

    /** A thread that streams the client into the sink until the client is closed. */
    private static Thread streaming(WebClient client, WebClient.Sink sink) {
        return new Thread(() -> {
            try {
                client.stream(sink, 10_000);
            } catch (java.io.IOException e) {
                throw new java.io.UncheckedIOException(e);
            }
        });
    }

    /** The bytes the client holds, waiting or being written. */
    private static long heldBy(WebClient client) throws Exception {
        return ((Double) Json.parseObject(client.statsJson()).get("heldBytes")).longValue();
    }

    private static long droppedOf(WebClient client) throws Exception {
        Map<String, Object> stats = Json.parseObject(client.statsJson());
        return ((Double) stats.get("dropped")).longValue();
    }

    /**
     * A hub with the service's clients on it as both transports have them: admitted with their
     * hello and the native channels, told each change of those.
     */
    private static final class Streams {
        final EventHub<WebClient> hub;
        final NativeChannels nativeChannels = new NativeChannels();
        final PushStreams streams;

        Streams(int maxClients, int replayCapacity, long replayBytes, long allQueuesBytes) {
            hub = new EventHub<>(maxClients, replayCapacity, replayBytes, allQueuesBytes);
            streams = new PushStreams(hub, nativeChannels::json);
            nativeChannels.onChange(streams::channelsChanged);
        }

        long publish(String channel, String message, String type) {
            return hub.publish(channel, message, type);
        }

        WebClient admit(String label, Set<String> channels, long lastEventId, String transport) {
            return streams.admit(label, channels, lastEventId, transport);
        }

        void release(WebClient client) {
            streams.release(client);
        }

        void setNativeChannel(String channel, boolean subscribed) {
            nativeChannels.set(channel, subscribed);
        }

        long allQueuesBytesHeld() {
            return hub.allQueuesBytesHeld();
        }

        int clientCount() {
            return hub.clientCount();
        }
    }

    private static String text(int length) {
        char[] chars = new char[length];
        Arrays.fill(chars, 'x');
        return new String(chars);
    }

    private static void idsIncrease() throws Exception {
        Streams hub = new Streams(4, 8, LARGE, LARGE);
        for (long expected = 1; expected <= 20; ++expected) {
            equal(expected, hub.publish(expected % 2 == 0 ? "a" : "b", "m", "text/plain"), "id");
        }
        WebClient client = hub.admit("", null, -1, "test");
        Written written = drainOnce(client);
        equal(Arrays.asList("hello{\"client\":1,\"lastEventId\":20}", "channels{\"native\":[]}"),
                written.controls, "controls of a new client");
        equal(21L, hub.publish("a", "m", "text/plain"), "id after a client came");
    }

    private static void replayFromLastId() throws Exception {
        // The ring keeps the last 3 of ids 1 to 6; ids 2, 4 and 6 are on the followed channel.
        Object[][] table = {
            // last id, the ids replayed, dropped
            {-1L, Arrays.asList(), 0L},
            {0L, Arrays.asList(4L, 5L, 6L), 3L},
            {1L, Arrays.asList(4L, 5L, 6L), 2L},
            {2L, Arrays.asList(4L, 5L, 6L), 1L},
            {3L, Arrays.asList(4L, 5L, 6L), 0L},
            {4L, Arrays.asList(5L, 6L), 0L},
            {6L, Arrays.asList(), 0L},
            // Past the last id given, up to the largest a long holds: nothing, and no gap.
            {7L, Arrays.asList(), 0L},
            {Long.MAX_VALUE - 1, Arrays.asList(), 0L},
            {Long.MAX_VALUE, Arrays.asList(), 0L},
        };
        Streams hub = new Streams(16, 3, LARGE, LARGE);
        for (int i = 1; i <= 6; ++i) {
            hub.publish(i % 2 == 0 ? "even" : "odd", "m" + i, "text/plain");
        }
        for (Object[] row : table) {
            long lastId = (Long) row[0];
            WebClient every = hub.admit("", null, lastId, "test");
            Written written = drainOnce(every);
            equal(row[1], written.ids, "replayed after " + lastId);
            equal(row[2], written.dropped, "dropped told after " + lastId);
            hub.release(every);
        }
        // A client of one channel gets that channel's kept events only; the gap counts all ids.
        WebClient even = hub.admit("", Set.of("even"), 0, "test");
        Written written = drainOnce(even);
        equal(Arrays.asList(4L, 6L), written.ids, "replayed on one channel");
        equal(3L, written.dropped, "dropped told on one channel");
        hub.release(even);
        equal(0L, hub.allQueuesBytesHeld(), "bytes held after the replays");
    }

    private static void fullBudgetEvictsTheFullest() throws Exception {
        long bound = 100_000;
        Streams hub = new Streams(4, 1_024, LARGE, bound);
        // Two clients that never read: the smaller comes first, so that evicting the first holder
        // instead of the fullest would take from it.
        WebClient small = hub.admit("small", Set.of("small"), -1, "test");
        WebClient large = hub.admit("large", Set.of("large"), -1, "test");
        for (int i = 0; i < 3; ++i) {
            hub.publish("small", text(1_000), "text/plain");
        }
        long smallHeld = small.waitingBytes();
        check(smallHeld > 3_000, "the small client holds its events");
        for (int i = 0; i < 30; ++i) {
            hub.publish("large", text(10_000), "text/plain");
            check(hub.allQueuesBytesHeld() <= bound, "the total held stays within its bound");
        }
        equal(smallHeld, small.waitingBytes(), "bytes the small client holds");
        equal(0L, droppedOf(small), "events the small client lost");
        check(droppedOf(large) > 0, "the large client lost events");
        check(large.waitingBytes() + smallHeld > bound - 11_000,
                "the large client lost only what the bound needed");
        hub.release(small);
        hub.release(large);
    }

    private static void closedClientsGiveBackTheirBytes() throws Exception {
        Streams hub = new Streams(8, 64, LARGE, LARGE);
        for (int round = 0; round < 20; ++round) {
            // One client whose write never ends while it goes away, one that never reads, and one
            // that reads to the end.
            WebClient writing = hub.admit("writing", null, -1, "test");
            WebClient stalled = hub.admit("stalled", null, -1, "test");
            WebClient reading = hub.admit("reading", null, -1, "test");
            CountDownLatch inWrite = new CountDownLatch(1);
            CountDownLatch release = new CountDownLatch(1);
            Thread writer = streaming(writing, (controls, dropped, events) -> {
                if (!events.isEmpty()) {
                    inWrite.countDown();
                    try {
                        release.await();
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
            });
            writer.start();
            AtomicInteger read = new AtomicInteger();
            Thread reader = streaming(reading,
                    (controls, dropped, events) -> read.addAndGet(events.size()));
            reader.start();
            for (int i = 0; i < 10; ++i) {
                hub.publish("c", text(500), "text/plain");
            }
            check(inWrite.await(10, TimeUnit.SECONDS), "the write started");
            // Once the reading client has written everything, it holds nothing.
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            while (read.get() < 10
                    || hub.allQueuesBytesHeld() != heldBy(writing) + heldBy(stalled)) {
                check(System.nanoTime() < deadline, "the reading client gave back what it wrote");
                Thread.sleep(1);
            }
            check(heldBy(writing) > 0 && heldBy(stalled) > 0, "bytes held while open");
            hub.release(reading);
            hub.release(writing);
            hub.release(stalled);
            release.countDown();
            for (Thread thread : new Thread[] {writer, reader}) {
                thread.join(10_000);
                check(!thread.isAlive(), "a stream ended when its client was released");
            }
            equal(0L, hub.allQueuesBytesHeld(), "bytes held after round " + round);
            equal(0, hub.clientCount(), "clients open after round " + round);
        }
    }

    private static Set<String> names(String prefix, int count) {
        Set<String> names = new java.util.HashSet<>();
        for (int i = 0; i < count; ++i) {
            names.add(prefix + i);
        }
        return names;
    }

    private static void slotsAreBounded() throws Exception {
        Streams hub = new Streams(2, 8, LARGE, LARGE);
        WebClient first = hub.admit("", null, -1, "test");
        WebClient second = hub.admit("", null, -1, "test");
        check(first != null && second != null, "two clients in two slots");
        check(hub.admit("", null, -1, "test") == null, "no third client");
        equal(2, hub.clientCount(), "clients open");
        hub.release(first);
        WebClient third = hub.admit("", null, -1, "test");
        check(third != null, "a client in the slot given back");
        hub.release(second);
        hub.release(third);
        equal(0, hub.clientCount(), "clients open at the end");
        equal(0L, hub.allQueuesBytesHeld(), "bytes held at the end");
    }

    private static void nativeChannelsAreTold() throws Exception {
        Streams hub = new Streams(4, 8, LARGE, LARGE);
        hub.setNativeChannel("native/a", true);
        WebClient client = hub.admit("", null, -1, "test");
        hub.setNativeChannel("native/b", true);
        hub.setNativeChannel("native/a", false);
        hub.setNativeChannel("native/a", false);
        Written written = drainOnce(client);
        // The waiting "channels" control is replaced by the latest list, not added to.
        equal(Arrays.asList("hello{\"client\":1,\"lastEventId\":0}",
                "channels{\"native\":[\"native/b\"]}"), written.controls,
                "controls after the changes");
        hub.release(client);
        equal(0L, hub.allQueuesBytesHeld(), "bytes held at the end");
    }

    private static void controlsAndChannelsAreBounded() throws Exception {
        Streams hub = new Streams(4, 64, LARGE, LARGE);
        // Answers that nobody reads: the bound closes the client once they fill it, and every
        // byte goes back.
        WebClient asking = hub.admit("asking", Set.of(), -1, "test");
        int sent = 0;
        while (asking.sendControl("refused", new Json.Members().number("ref", sent)
                .text("text", text(100)))) {
            ++sent;
            check(heldBy(asking) <= WebClient.QUEUE_BYTES, "held within the bound");
        }
        check(sent > 1000, "answers taken before the bound: " + sent);
        equal(WebClient.Exceeded.OWN_BOUND, asking.exceeded(), "why the client was closed");
        equal(0L, hub.allQueuesBytesHeld(), "bytes held once it was closed");
        hub.release(asking);
        // Channel names likewise; a follow that no longer fits closes the client and changes
        // nothing it follows.
        WebClient following = hub.admit("following", Set.of(), -1, "test");
        int rounds = 0;
        while (following.changeChannels(names("c" + rounds + "/", 1000), true)) {
            ++rounds;
            check(heldBy(following) <= WebClient.QUEUE_BYTES, "names held within the bound");
        }
        check(rounds > 5, "follows taken before the bound: " + rounds);
        equal(WebClient.Exceeded.OWN_BOUND, following.exceeded(), "why the follower was closed");
        equal(0L, hub.allQueuesBytesHeld(), "bytes held once the follower was closed");
        hub.release(following);
        // A "channels" control that waits is replaced by the next one, not added to.
        WebClient idle = hub.admit("idle", Set.of(), -1, "test");
        long once = heldBy(idle);
        for (int i = 0; i < 1000; ++i) {
            hub.setNativeChannel("native/" + (i % 2), i % 4 < 2);
        }
        check(heldBy(idle) < once + 1000, "the native channels told once: " + heldBy(idle));
        hub.release(idle);
        equal(0L, hub.allQueuesBytesHeld(), "bytes held at the end");
    }

    private static void controlsAndChannelsCountInTheTotal() throws Exception {
        long bound = 1_000_000;
        Streams hub = new Streams(8, 1_024, LARGE, bound);
        // A reader that holds events: the total makes room for names by taking them from it.
        WebClient reader = hub.admit("reader", Set.of("e"), -1, "test");
        for (int i = 0; i < 50; ++i) {
            hub.publish("e", text(10_000), "text/plain");
        }
        check(reader.waitingBytes() > 400_000, "the reader holds events");
        WebClient following = hub.admit("following", Set.of(), -1, "test");
        int rounds = 0;
        while (following.changeChannels(names("n" + rounds + "/", 100), true)) {
            ++rounds;
            check(hub.allQueuesBytesHeld() <= bound, "the total within its bound");
        }
        check(droppedOf(reader) > 0, "the reader's events made room");
        equal(WebClient.Exceeded.ALL_CLIENTS, following.exceeded(), "why the follower was closed");
        hub.release(following);
        hub.release(reader);
        equal(0L, hub.allQueuesBytesHeld(), "bytes held at the end");
    }
}
