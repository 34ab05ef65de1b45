package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.ByteBuffer;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.Future;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicLong;
import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;
import org.eclipse.jetty.io.ByteBufferPool;
import org.eclipse.jetty.util.thread.Scheduler;
import org.eclipse.jetty.websocket.api.CloseException;
import org.eclipse.jetty.websocket.api.Session;
import org.eclipse.jetty.websocket.api.StatusCode;
import org.eclipse.jetty.websocket.api.WebSocketListener;
import org.eclipse.jetty.websocket.api.WebSocketPingPongListener;
import org.eclipse.jetty.websocket.api.WebSocketPolicy;
import org.eclipse.jetty.websocket.server.WebSocketServerFactory;

/**
 * One web client's push stream over a WebSocket (at /ws), with the same envelopes, ids, replay,
 * queue bounds and drops as the Server-Sent Events stream, and publishing over the same socket.
 *
 * <p>The socket holds no slot until its first message, which must come within
 * {@link #TOKEN_DEADLINE_MILLIS} and be the hello with the run's token:
 * {"op":"hello","token":T,"label":L,"channels":[...] or absent for every channel,"lastId":N or
 * absent}. A wrong or late hello, or any other frame first (a ping or a pong too), is closed with
 * 1008 (policy violation). Until the hello, nothing but that close is ever sent to the socket: a
 * ping is refused before Jetty would answer it, and Jetty sends nothing after a close, so the close
 * goes out ahead of anything and a socket without the token costs no memory for what it does not
 * read; a close the client does not take within {@link #CLOSE_GRACE_MILLIS} ends the connection.
 * The upgrade itself passes the {@link RequestGuards}' site, Host and Origin checks, whatever
 * handler it is mounted in. At most {@link #MAX_PENDING} sockets
 * wait for their hello; one more makes the one that has waited longest give way, closed with 1013
 * (try again later), so that sockets without the token cannot keep an honest page out. When every
 * slot is taken, the socket is closed with 1013 and the reason {"retryAfterMs":N,"why":...}.
 *
 * <p>Then the client may send {"op":"publish","ref":R,"channel","message","type"}, answered by a
 * control "published" ({"ref":R,"native":...,"id":...}) or "refused" ({"ref":R,"status":N,
 * "text":...}), and {"op":"follow"|"leave","channels":[...]}, which take effect from the next
 * publication on. Its pings are answered, while the pongs waiting to be sent stay under
 * {@link #CONTROL_BYTES}; past that the connection is dropped. A pong counts as waiting until a
 * message the service sent after it has been written (the stream sends one at least every
 * {@link #HEARTBEAT_MILLIS}): Jetty writes a socket's frames in order and tells only of the
 * messages' writes, so a client that pings faster than its stream is written to is held to the
 * bound from its last message on.
 *
 * <p>The server sends text messages of one or more lines, each a JSON object: an event,
 * {"id":N,"channel","type","message"}, or a control, {"control":NAME,...}: hello ({"client",
 * "lastEventId"}), channels ({"native":[...]}), dropped ({"count"}), published, refused and
 * heartbeat, sent after {@link #HEARTBEAT_MILLIS} without anything else so that a client sees a
 * server that stopped. A message the client does not take within the idle timeout ends the
 * socket, as a stalled reader's stream ends.
 *
 * <p>Every answer and every channel name the client makes the service hold counts against its
 * bound ({@link WebClient}); one that does not fit closes the socket with 1008 (its own bound) or
 * 1013 (the clients together have no room), even while a write to it is stuck.
 *
 * <p>Close codes: 1000 answers the client's own 1000; 1002, 1003, 1007 and 1009 are Jetty's for a
 * frame that breaks the protocol (each with this service's fixed reason, never an exception's
 * text); 1008 a missing or wrong hello, or a client over its bound; 1013 no room; 1001 only when
 * the service stops.
 */
final class WebSocketStream implements WebSocketListener, WebSocketPingPongListener {
    /** The hello with the token must arrive this soon after the socket opens. */
    static final long TOKEN_DEADLINE_MILLIS = 5_000;
    /** A socket with nothing to send for this long gets a heartbeat control. */
    static final long HEARTBEAT_MILLIS = 1_000;
    /** Sockets opened and not yet past their hello, at most; one more replaces the oldest. */
    static final int MAX_PENDING = 64;
    /**
     * Bytes of control frames (pongs, by {@link #FRAME_COST}) that a greeted socket may have
     * waiting to be sent; one more drops the connection. Its events are bounded apart: the stream
     * writes one message at a time, charged to the client's queue.
     */
    static final long CONTROL_BYTES = 8 * 1024;
    /** What a queued frame costs the heap beyond its payload: the frame, its buffer, the entry. */
    static final int FRAME_COST = 160;
    /** After the service sends its close, the connection ends this soon if it is still open. */
    static final long CLOSE_GRACE_MILLIS = 1_000;
    /** A client's message (a publish among them) may be as large as a POST's body, no larger. */
    static final int MAX_MESSAGE_BYTES = 64 * 1024;

    /** Why the socket side had no room: the hub's reasons, and those of its own. */
    static final String WAITING_FULL = "too many sockets waiting for their hello (at most "
            + MAX_PENDING + "); the one that waited longest gave way";
    static final String NO_THREAD = "no thread free";

    /**
     * What a socket's publish does with the fields the client sent: gives the members of the
     * "published" answer, or a refusal for the "refused" one.
     */
    interface Publishing {
        Json.Members publish(Map<String, Object> fields) throws Refusal;
    }

    /** Every close the service sends: its code and its fixed reason. */
    enum Close {
        HELLO_FIRST(StatusCode.POLICY_VIOLATION, "a hello with the run's token must come first"),
        HELLO_LATE(StatusCode.POLICY_VIOLATION,
                "the token must come first, within " + TOKEN_DEADLINE_MILLIS / 1000 + " s"),
        BAD_CHANNELS(StatusCode.POLICY_VIOLATION, "channels must be a list of strings"),
        TEXT_ONLY(StatusCode.BAD_DATA, "text messages only"),
        PROTOCOL(StatusCode.PROTOCOL, "protocol error"),
        BAD_TEXT(StatusCode.BAD_PAYLOAD, "invalid UTF-8"),
        TOO_LARGE(StatusCode.MESSAGE_TOO_LARGE, "message too large"),
        INTERNAL(StatusCode.SERVER_ERROR, "internal error"),
        OVER_BOUND(StatusCode.POLICY_VIOLATION, "over this client's bound of "
                + WebClient.QUEUE_BYTES / (1024 * 1024)
                + " MiB: answers it did not read and channels it follows count in it"),
        NO_SLOT(StatusCode.TRY_AGAIN_LATER, busy(PushStreams.Busy.NO_SLOT.text)),
        ALL_HELD(StatusCode.TRY_AGAIN_LATER, busy(PushStreams.Busy.ALL_HELD.text)),
        REPLACED(StatusCode.TRY_AGAIN_LATER, busy(WAITING_FULL)),
        NO_THREAD(StatusCode.TRY_AGAIN_LATER, busy(WebSocketStream.NO_THREAD)),
        STOPPING(StatusCode.SHUTDOWN, "the service stops");

        final int code;
        final String reason;

        Close(int code, String reason) {
            this.code = code;
            this.reason = reason;
        }

        /** The close for an error Jetty met on the socket: its code, with a reason of our own. */
        static Close forError(Throwable cause) {
            int code = cause instanceof CloseException
                    ? ((CloseException) cause).getStatusCode() : StatusCode.SERVER_ERROR;
            for (Close each : new Close[] {PROTOCOL, TEXT_ONLY, BAD_TEXT, TOO_LARGE}) {
                if (each.code == code) {
                    return each;
                }
            }
            return INTERNAL;
        }

        private static String busy(String why) {
            StringBuilder out = new StringBuilder("{\"retryAfterMs\":")
                    .append(PushStreams.RETRY_AFTER_MILLIS).append(",\"why\":");
            Json.quote(out, why);
            return out.append('}').toString();
        }
    }

    private final Endpoints endpoints;
    private volatile Session session;
    // Jetty delivers one socket's messages one at a time, in order; the close may come from
    // another thread, so these are guarded by this.
    private boolean greeted;
    private boolean ended;
    /** Set when the socket was told to go before it opened. */
    private Close refusedEarly;
    /** Set once the service has sent its close. */
    private boolean closeSent;
    private WebClient client;
    /** Set once a client closed for holding too much has been told so. */
    private boolean toldExceeded;
    /**
     * The hello's deadline and the close's grace, cancelled when the socket ends: thousands of
     * sockets a second may open and end, and a task left in the scheduler's queue would keep its
     * socket's session and buffers for seconds after. Guarded by this.
     */
    private final List<Scheduler.Task> timers = new ArrayList<>(2);
    /** Bytes of the pongs Jetty was asked to send since the socket opened (by {@link #FRAME_COST}). */
    private final AtomicLong pongBytesAsked = new AtomicLong();
    /** Of those, the bytes known to be written: all that came before a message written since. */
    private final AtomicLong pongBytesWritten = new AtomicLong();

    private WebSocketStream(Endpoints endpoints) {
        this.endpoints = endpoints;
    }

    @Override
    public void onWebSocketConnect(Session opened) {
        Close early;
        synchronized (this) {
            session = opened;
            early = refusedEarly;
        }
        endpoints.open.add(this);
        if (early != null) {
            refuse(early);
            return;
        }
        later(() -> {
            synchronized (this) {
                if (greeted || ended) {
                    return;
                }
            }
            refuse(Close.HELLO_LATE);
        }, TOKEN_DEADLINE_MILLIS);
    }

    // Runs the job after the delay unless the socket ends first; false when the service stops.
    private boolean later(Runnable job, long delayMillis) {
        synchronized (this) {
            if (ended) {
                return true;
            }
            try {
                timers.add(endpoints.scheduler.schedule(job, delayMillis, TimeUnit.MILLISECONDS));
            } catch (RejectedExecutionException e) {
                return false;
            }
            return true;
        }
    }

    private synchronized boolean isAdmitted() {
        return client != null && !ended;
    }

    @Override
    public void onWebSocketText(String text) {
        boolean first;
        WebClient current;
        synchronized (this) {
            if (ended) {
                return;
            }
            first = !greeted;
            greeted = true;
            current = client;
        }
        if (first) {
            endpoints.greeted(this);
        }
        Map<String, Object> fields;
        try {
            fields = Json.parseObject(text);
        } catch (Json.ParseException e) {
            fields = null;
        }
        if (first) {
            hello(fields);
            return;
        }
        if (current == null) {
            return;
        }
        Object op = fields == null ? null : fields.get("op");
        Object ref = fields == null ? null : fields.get("ref");
        // The client's reference for the answer: a whole number, else none.
        Json.Members answer = new Json.Members().raw("ref",
                ref instanceof Double && (Double) ref == Math.rint((Double) ref)
                        && Math.abs((Double) ref) < 1e15
                        ? Long.toString(((Double) ref).longValue()) : "null");
        // An answer or a change that does not fit the client's bound closes the client; its
        // stream then ends, and the socket is closed with the reason (stream()).
        if ("publish".equals(op)) {
            try {
                current.sendControl("published", answer.all(endpoints.publishing.publish(fields)));
            } catch (Refusal refusal) {
                current.sendControl("refused", answer.number("status", refusal.status)
                        .text("text", refusal.getMessage()));
            }
        } else if ("follow".equals(op) || "leave".equals(op)) {
            Set<String> names = channelsOf(fields.get("channels"));
            if (names != null) {
                current.changeChannels(names, "follow".equals(op));
            } else {
                current.sendControl("refused", answer.number("status", 400)
                        .text("text", "channels must be a list of strings"));
            }
        } else {
            current.sendControl("refused", answer.number("status", 400)
                    .text("text", "an op of publish, follow or leave is required"));
        }
    }

    // The close for a client that was closed for holding too much, or null.
    private Close closeFor(WebClient.Exceeded exceeded) {
        if (exceeded == WebClient.Exceeded.OWN_BOUND) {
            return Close.OVER_BOUND;
        }
        if (exceeded == WebClient.Exceeded.ALL_CLIENTS) {
            endpoints.refused(PushStreams.Busy.ALL_HELD.text);
            return Close.ALL_HELD;
        }
        return null;
    }

    // Tells a client closed for holding too much why, once: from a task of the scheduler, since
    // the client may have been closed under the hub's lock. A write it does not take ends with the
    // close's grace.
    private void tellExceeded(WebClient admitted) {
        synchronized (this) {
            if (toldExceeded) {
                return;
            }
            toldExceeded = true;
        }
        Close why = closeFor(admitted.exceeded());
        if (why != null && !later(() -> refuse(why), 0)) {
            refuse(why);
        }
    }

    private void hello(Map<String, Object> fields) {
        if (fields == null || !"hello".equals(fields.get("op"))
                || !(fields.get("token") instanceof String)
                || !endpoints.guards.isToken((String) fields.get("token"))) {
            refuse(Close.HELLO_FIRST);
            return;
        }
        Object given = fields.get("channels");
        Set<String> channels = given == null ? null : channelsOf(given);
        if (given != null && channels == null) {
            refuse(Close.BAD_CHANNELS);
            return;
        }
        Object label = fields.get("label");
        Object last = fields.get("lastId");
        long lastId = last instanceof Double && (Double) last >= 0 ? ((Double) last).longValue() : -1;
        WebClient admitted = endpoints.streams.admit(label instanceof String ? (String) label : "",
                channels, lastId, "ws");
        if (admitted == null) {
            // Not kept as the latest refusal: a plain GET of /ws sees whether the slots are full.
            refuse(Close.NO_SLOT);
            return;
        }
        Close over = closeFor(admitted.exceeded());
        if (over != null) {
            endpoints.streams.release(admitted);
            refuse(over);
            return;
        }
        synchronized (this) {
            if (ended) {
                endpoints.streams.release(admitted);
                return;
            }
            client = admitted;
        }
        admitted.whenExceeded(() -> tellExceeded(admitted));
        try {
            endpoints.pool.execute(() -> stream(admitted));
        } catch (RejectedExecutionException e) {
            endpoints.streams.release(admitted);
            endpoints.refused(NO_THREAD);
            refuse(Close.NO_THREAD);
        }
    }

    // On a thread of the pool, until the client goes away, stops reading or is closed. A client
    // that ended its socket has had its close answered by Jetty, and a service that stops closes
    // every socket itself, so a stream that ends normally sends no close of its own; one closed
    // for holding too much is told why.
    private void stream(WebClient admitted) {
        try {
            admitted.stream(this::write, HEARTBEAT_MILLIS);
        } catch (IOException e) {
            // The client went away, or closed its socket, or stopped taking messages. A stalled
            // write has dropped the connection already; any other failed write is Jetty's to end:
            // a socket the client closes may fail a write before its close reaches this class, and
            // Jetty answers that close with the client's own code.
        } finally {
            endpoints.streams.release(admitted);
        }
    }

    private void write(List<WebClient.Control> controls, long dropped, List<WebEvent> events)
            throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream(4096);
        for (WebClient.Control control : controls) {
            controlLine(out, control.name, control.fields);
        }
        if (dropped > 0) {
            controlLine(out, "dropped", new Json.Members().number("count", dropped));
        }
        if (controls.isEmpty() && dropped == 0 && events.isEmpty()) {
            controlLine(out, "heartbeat", new Json.Members());
        }
        for (WebEvent event : events) {
            if (out.size() > 0) {
                out.write('\n');
            }
            event.appendSocketLine(out);
        }
        Session open = session;
        if (open == null || !open.isOpen()) {
            throw new IOException("the socket is closed");
        }
        // Every pong asked for before this message is written before it.
        long pongsBefore = pongBytesAsked.get();
        Future<Void> sent = open.getRemote().sendStringByFuture(out.toString(StandardCharsets.UTF_8));
        try {
            sent.get(endpoints.idleTimeoutMillis, TimeUnit.MILLISECONDS);
            pongBytesWritten.accumulateAndGet(pongsBefore, Math::max);
        } catch (TimeoutException e) {
            // The client took nothing for the idle timeout: it loses its socket, as a stalled
            // reader of the event stream does.
            disconnect(open);
            throw new IOException("the client took nothing", e);
        } catch (ExecutionException e) {
            throw new IOException("the write failed", e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted", e);
        }
    }

    // A control as the socket gives it: one object on a line of its own, "control" first.
    private static void controlLine(ByteArrayOutputStream out, String name, Json.Members fields) {
        if (out.size() > 0) {
            out.write('\n');
        }
        StringBuilder text = new StringBuilder();
        new Json.Members().text("control", name).all(fields).appendTo(text.append('{'));
        byte[] bytes = text.append('}').toString().getBytes(StandardCharsets.UTF_8);
        out.write(bytes, 0, bytes.length);
    }

    private static Set<String> channelsOf(Object value) {
        if (!(value instanceof List)) {
            return null;
        }
        Set<String> names = new HashSet<>();
        for (Object each : (List<?>) value) {
            if (!(each instanceof String)) {
                return null;
            }
            names.add((String) each);
        }
        return names;
    }

    /**
     * Sends the close, then ends the connection if the client has not taken it within
     * {@link #CLOSE_GRACE_MILLIS}: a client that does not read cannot keep the socket by that.
     */
    private void refuse(Close why) {
        Session open;
        synchronized (this) {
            open = session;
            if (open == null) {
                refusedEarly = why;
                return;
            }
            // Once: a socket that goes on sending (a ping after every ping) must not queue a close
            // and a timer each time; the first close and its grace end it.
            if (closeSent) {
                return;
            }
            closeSent = true;
        }
        open.close(why.code, why.reason);
        boolean scheduled = later(() -> {
            if (open.isOpen()) {
                disconnect(open);
            }
        }, CLOSE_GRACE_MILLIS);
        if (!scheduled) {
            // The service stops; its connections end with it.
            disconnect(open);
        }
    }

    private static void disconnect(Session open) {
        try {
            open.disconnect();
        } catch (IOException e) {
            // Already gone.
        }
    }

    @Override
    public void onWebSocketBinary(byte[] payload, int offset, int length) {
        refuse(isAdmitted() ? Close.TEXT_ONLY : Close.HELLO_FIRST);
    }

    @Override
    public void onWebSocketPing(ByteBuffer payload) {
        // Jetty answers it once this returns; before the hello the close goes first, and Jetty
        // sends nothing after a close.
        if (!isAdmitted()) {
            refuse(Close.HELLO_FIRST);
            return;
        }
        long asked = pongBytesAsked.addAndGet(payload.remaining() + FRAME_COST);
        if (asked - pongBytesWritten.get() > CONTROL_BYTES) {
            Session open = session;
            if (open != null) {
                disconnect(open);
            }
        }
    }

    @Override
    public void onWebSocketPong(ByteBuffer payload) {
        if (!isAdmitted()) {
            refuse(Close.HELLO_FIRST);
        }
    }

    @Override
    public void onWebSocketClose(int statusCode, String reason) {
        end();
    }

    @Override
    public void onWebSocketError(Throwable cause) {
        // Jetty calls this before it sends its own close, whose reason would be the exception's
        // text: the first close sent is the one that goes out, so this one, with Jetty's code and
        // a reason of our own, takes its place.
        Session open = session;
        if (open != null && open.isOpen()) {
            if (isTimeout(cause)) {
                // Nothing moved for the idle timeout: a close would wait behind what is stuck.
                disconnect(open);
            } else {
                Close why = Close.forError(cause);
                open.close(why.code, why.reason);
            }
        }
        end();
    }

    private static boolean isTimeout(Throwable cause) {
        for (Throwable each = cause; each != null; each = each.getCause()) {
            if (each instanceof TimeoutException || each instanceof java.net.SocketTimeoutException) {
                return true;
            }
        }
        return false;
    }

    private void end() {
        WebClient admitted;
        synchronized (this) {
            if (ended) {
                return;
            }
            ended = true;
            admitted = client;
            for (Scheduler.Task timer : timers) {
                timer.cancel();
            }
            timers.clear();
        }
        endpoints.ended(this);
        if (admitted != null) {
            endpoints.streams.release(admitted);
        }
    }

    /**
     * The server's side of every socket: Jetty's factory, the sockets open, those that wait for
     * their hello (oldest first) and the latest refusal for want of room, which a plain GET of
     * /ws repeats.
     */
    static final class Endpoints {
        private final WebSocketServerFactory factory;
        private final PushStreams streams;
        private final RequestGuards guards;
        private final Publishing publishing;
        private final Executor pool;
        private final Scheduler scheduler;
        private final long idleTimeoutMillis;
        private final Set<WebSocketStream> open = ConcurrentHashMap.newKeySet();
        // Guarded by itself.
        private final ArrayDeque<WebSocketStream> waiting = new ArrayDeque<>();
        private volatile String lastBusy;
        private volatile long lastBusyNanos;
        private volatile boolean stopping;

        /**
         * The sockets of the streams: each upgrade passes the guards, its hello's token is theirs,
         * and its publishes go to publishing. The sockets run on the pool (whose threads the
         * streams' writes take too) and time their hellos and closes on the scheduler; a socket
         * or a write that makes no progress for idleTimeoutMillis ends. A host adds factory() to
         * its server as a bean and calls accept() from its own handler.
         */
        // Jetty 9.4 marks the extension registry deprecated (its successor is in Jetty 10) and
        // has no other way to turn compression off.
        @SuppressWarnings("deprecation")
        Endpoints(PushStreams streams, RequestGuards guards, Publishing publishing, Executor pool,
                ByteBufferPool buffers, Scheduler scheduler, long idleTimeoutMillis) {
            this.streams = streams;
            this.guards = guards;
            this.publishing = publishing;
            this.pool = pool;
            this.scheduler = scheduler;
            this.idleTimeoutMillis = idleTimeoutMillis;
            WebSocketPolicy policy = WebSocketPolicy.newServerPolicy();
            policy.setMaxTextMessageSize(MAX_MESSAGE_BYTES);
            policy.setMaxBinaryMessageSize(1024);
            policy.setIdleTimeout(idleTimeoutMillis);
            // The protected constructor runs the sockets on the server's own (daemon) pool.
            factory = new WebSocketServerFactory(policy, pool, buffers) { };
            // Compression would cost each socket a deflater's memory, outside the byte budget.
            for (String name : new String[] {"permessage-deflate", "deflate-frame",
                    "x-webkit-deflate-frame"}) {
                factory.getExtensionFactory().unregister(name);
            }
            factory.setCreator((request, response) -> {
                if (stopping) {
                    return null;
                }
                // The guards once more, here, where every upgrade passes whichever handler asked
                // for it: a page of another site never gets a socket.
                try {
                    guards.checkSite(request.getHttpServletRequest());
                } catch (Refusal refusal) {
                    try {
                        response.sendForbidden(refusal.getMessage());
                    } catch (IOException e) {
                        // The client went away.
                    }
                    return null;
                }
                // Counted here, at once, so that upgrades that arrive together all see each
                // other; the one that has waited longest makes room.
                WebSocketStream socket = new WebSocketStream(this);
                WebSocketStream replaced = null;
                synchronized (waiting) {
                    if (waiting.size() >= MAX_PENDING) {
                        replaced = waiting.pollFirst();
                    }
                    waiting.addLast(socket);
                }
                if (replaced != null) {
                    refused(WAITING_FULL);
                    replaced.refuse(Close.REPLACED);
                }
                return socket;
            });
        }

        WebSocketServerFactory factory() {
            return factory;
        }

        boolean isUpgrade(HttpServletRequest request, HttpServletResponse response) {
            return factory.isUpgradeRequest(request, response);
        }

        /**
         * Upgrades the request to a socket, once it has passed the guards; a refusal is the
         * caller's to answer.
         */
        void accept(HttpServletRequest request, HttpServletResponse response)
                throws IOException, Refusal {
            guards.checkSite(request);
            if (!factory.acceptWebSocket(request, response) && !response.isCommitted()) {
                throw new Refusal(400, "not a WebSocket upgrade");
            }
        }

        /** The sockets that wait for their hello now. */
        int waiting() {
            synchronized (waiting) {
                return waiting.size();
            }
        }

        /**
         * Why a socket was last refused for want of room, when that was within the delay it was
         * told to wait; else null.
         */
        String recentRefusal() {
            String busy = lastBusy;
            long since = System.nanoTime() - lastBusyNanos;
            return busy != null
                    && since < TimeUnit.MILLISECONDS.toNanos(PushStreams.RETRY_AFTER_MILLIS)
                    ? busy : null;
        }

        private void refused(String why) {
            lastBusyNanos = System.nanoTime();
            lastBusy = why;
        }

        private void greeted(WebSocketStream socket) {
            synchronized (waiting) {
                waiting.remove(socket);
            }
        }

        private void ended(WebSocketStream socket) {
            greeted(socket);
            open.remove(socket);
        }

        /** Closes every socket, as the service stops. */
        void closeAll() {
            stopping = true;
            for (WebSocketStream socket : open) {
                socket.refuse(Close.STOPPING);
            }
        }
    }
}
