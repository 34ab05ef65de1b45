package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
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
import java.util.concurrent.atomic.AtomicInteger;
import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;
import org.eclipse.jetty.io.ByteBufferPool;
import org.eclipse.jetty.websocket.api.BatchMode;
import org.eclipse.jetty.websocket.api.Session;
import org.eclipse.jetty.websocket.api.StatusCode;
import org.eclipse.jetty.websocket.api.WebSocketListener;
import org.eclipse.jetty.websocket.api.WebSocketPolicy;
import org.eclipse.jetty.websocket.server.WebSocketServerFactory;

/**
 * One web client's push stream over a WebSocket (at /ws), with the same envelopes, ids, replay,
 * queue bounds and drops as the Server-Sent Events stream, and publishing over the same socket.
 *
 * <p>The socket holds no slot until its first message, which must come within
 * {@link #TOKEN_DEADLINE_MILLIS} and be the hello with the run's token:
 * {"op":"hello","token":T,"label":L,"channels":[...] or absent for every channel,"lastId":N or
 * absent}. A wrong or late hello, or anything else first, is closed with 1008 (policy violation).
 * When every slot is taken, the socket is closed with 1013 (try again later) and the reason
 * {"retryAfterMs":N,"why":...}.
 *
 * <p>Then the client may send {"op":"publish","ref":R,"channel","message","type"}, answered by a
 * control "published" ({"ref":R,"native":...,"id":...}) or "refused" ({"ref":R,"status":N,
 * "text":...}), and {"op":"follow"|"leave","channels":[...]}, which take effect from the next
 * publication on.
 *
 * <p>The server sends text messages of one or more lines, each a JSON object: an event,
 * {"id":N,"channel","type","message"}, or a control, {"control":NAME,...}: hello ({"client",
 * "lastEventId"}), channels ({"native":[...]}), dropped ({"count"}), published, refused and
 * heartbeat, sent after {@link #HEARTBEAT_MILLIS} without anything else so that a client sees a
 * server that stopped. A message the client does not take within the idle timeout ends the
 * socket, as a stalled reader's stream ends.
 */
final class WebSocketStream implements WebSocketListener {
    /** The hello with the token must arrive this soon after the socket opens. */
    static final long TOKEN_DEADLINE_MILLIS = 5_000;
    /** A socket with nothing to send for this long gets a heartbeat control. */
    static final long HEARTBEAT_MILLIS = 1_000;
    /** Sockets opened and not yet past their hello, at most; more get 503 at the upgrade. */
    static final int MAX_PENDING = 64;

    private final WebServer web;
    private final Endpoints endpoints;
    private volatile Session session;
    // Jetty delivers one socket's messages one at a time, in order; the close may come from
    // another thread, so these are guarded by this.
    private boolean greeted;
    private boolean ended;
    private WebClient client;

    private WebSocketStream(WebServer web, Endpoints endpoints) {
        this.web = web;
        this.endpoints = endpoints;
    }

    @Override
    public void onWebSocketConnect(Session opened) {
        session = opened;
        endpoints.open.add(this);
        web.scheduler().schedule(() -> {
            synchronized (this) {
                if (greeted || ended) {
                    return;
                }
            }
            refuse(StatusCode.POLICY_VIOLATION, "the token must come first, within "
                    + TOKEN_DEADLINE_MILLIS / 1000 + " s");
        }, TOKEN_DEADLINE_MILLIS, TimeUnit.MILLISECONDS);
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
            if (first) {
                greeted = true;
                endpoints.pending.decrementAndGet();
            }
            current = client;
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
        String refJson = ref instanceof Double && (Double) ref == Math.rint((Double) ref)
                && Math.abs((Double) ref) < 1e15 ? Long.toString(((Double) ref).longValue()) : "null";
        if ("publish".equals(op)) {
            try {
                String answer = web.publishFields(fields);
                current.sendControl("published", "{\"ref\":" + refJson + "," + answer.substring(1));
            } catch (WebServer.Refusal refusal) {
                StringBuilder out = new StringBuilder("{\"ref\":").append(refJson)
                        .append(",\"status\":").append(refusal.status).append(",\"text\":");
                Json.quote(out, refusal.getMessage());
                current.sendControl("refused", out.append('}').toString());
            }
        } else if ("follow".equals(op) || "leave".equals(op)) {
            Set<String> names = channelsOf(fields.get("channels"));
            if (names != null) {
                web.changeChannels(current, names, "follow".equals(op));
            } else {
                current.sendControl("refused", "{\"ref\":" + refJson
                        + ",\"status\":400,\"text\":\"channels must be a list of strings\"}");
            }
        } else {
            current.sendControl("refused", "{\"ref\":" + refJson
                    + ",\"status\":400,\"text\":\"an op of publish, follow or leave is required\"}");
        }
    }

    private void hello(Map<String, Object> fields) {
        if (fields == null || !"hello".equals(fields.get("op"))
                || !(fields.get("token") instanceof String)
                || !web.isToken((String) fields.get("token"))) {
            refuse(StatusCode.POLICY_VIOLATION, "a hello with the run's token must come first");
            return;
        }
        Object given = fields.get("channels");
        Set<String> channels = given == null ? null : channelsOf(given);
        if (given != null && channels == null) {
            refuse(StatusCode.POLICY_VIOLATION, "channels must be a list of strings");
            return;
        }
        Object label = fields.get("label");
        Object last = fields.get("lastId");
        long lastId = last instanceof Double && (Double) last >= 0 ? ((Double) last).longValue() : -1;
        WebClient admitted = web.admit(label instanceof String ? (String) label : "",
                channels, lastId, "ws");
        if (admitted == null) {
            refuse(StatusCode.TRY_AGAIN_LATER, "{\"retryAfterMs\":" + WebServer.RETRY_AFTER_MILLIS
                    + ",\"why\":\"too many clients (at most " + WebServer.MAX_CLIENTS + ")\"}");
            return;
        }
        synchronized (this) {
            if (ended) {
                web.release(admitted);
                return;
            }
            client = admitted;
        }
        try {
            web.executor().execute(() -> stream(admitted));
        } catch (RejectedExecutionException e) {
            web.release(admitted);
            refuse(StatusCode.TRY_AGAIN_LATER, "{\"retryAfterMs\":" + WebServer.RETRY_AFTER_MILLIS
                    + ",\"why\":\"no thread free\"}");
        }
    }

    // On a thread of the pool, until the client goes away, stops reading or is closed.
    private void stream(WebClient admitted) {
        boolean stopped = false;
        try {
            admitted.stream(this::write, HEARTBEAT_MILLIS);
            stopped = true;
        } catch (IOException e) {
            // The client went away or stopped taking messages.
        } finally {
            web.release(admitted);
            Session open = session;
            if (open != null) {
                if (stopped) {
                    open.close(StatusCode.SHUTDOWN, "the service stops");
                } else {
                    disconnect(open);
                }
            }
        }
    }

    private void write(List<String[]> controls, long dropped, List<WebEvent> events)
            throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream(4096);
        for (String[] control : controls) {
            line(out, "{\"control\":\"" + control[0] + "\""
                    + (control[1].equals("{}") ? "}" : "," + control[1].substring(1)));
        }
        if (dropped > 0) {
            line(out, "{\"control\":\"dropped\",\"count\":" + dropped + "}");
        }
        if (controls.isEmpty() && dropped == 0 && events.isEmpty()) {
            line(out, "{\"control\":\"heartbeat\"}");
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
        Future<Void> sent = open.getRemote().sendStringByFuture(out.toString(StandardCharsets.UTF_8));
        try {
            sent.get(WebServer.IDLE_TIMEOUT_MILLIS, TimeUnit.MILLISECONDS);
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

    private static void line(ByteArrayOutputStream out, String text) {
        if (out.size() > 0) {
            out.write('\n');
        }
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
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

    private void refuse(int code, String reason) {
        Session open = session;
        if (open != null) {
            open.close(code, reason);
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
        refuse(StatusCode.BAD_DATA, "text messages only");
    }

    @Override
    public void onWebSocketClose(int statusCode, String reason) {
        end();
    }

    @Override
    public void onWebSocketError(Throwable cause) {
        end();
    }

    private void end() {
        WebClient admitted;
        synchronized (this) {
            if (ended) {
                return;
            }
            ended = true;
            if (!greeted) {
                endpoints.pending.decrementAndGet();
            }
            admitted = client;
        }
        endpoints.open.remove(this);
        if (admitted != null) {
            web.release(admitted);
        }
    }

    /** The server's side of every socket: Jetty's factory, the sockets open and those pending. */
    static final class Endpoints {
        private final WebSocketServerFactory factory;
        private final AtomicInteger pending = new AtomicInteger();
        private final Set<WebSocketStream> open = ConcurrentHashMap.newKeySet();

        // Jetty 9.4 marks the extension registry deprecated (its successor is in Jetty 10) and
        // has no other way to turn compression off.
        @SuppressWarnings("deprecation")
        Endpoints(WebServer web, Executor pool, ByteBufferPool buffers) {
            WebSocketPolicy policy = WebSocketPolicy.newServerPolicy();
            // A publish over the socket may be as large as a POST body, no larger.
            policy.setMaxTextMessageSize(WebServer.MAX_BODY_BYTES);
            policy.setMaxBinaryMessageSize(1024);
            policy.setIdleTimeout(WebServer.IDLE_TIMEOUT_MILLIS);
            // The protected constructor runs the sockets on the server's own (daemon) pool.
            factory = new WebSocketServerFactory(policy, pool, buffers) { };
            // Compression would cost each socket a deflater's memory, outside the byte budget.
            for (String name : new String[] {"permessage-deflate", "deflate-frame",
                    "x-webkit-deflate-frame"}) {
                factory.getExtensionFactory().unregister(name);
            }
            factory.setCreator((request, response) -> {
                // Counted here, at once, so that upgrades that arrive together cannot all pass
                // the check in accept(); Jetty answers a socket not made with 503.
                if (pending.incrementAndGet() > MAX_PENDING) {
                    pending.decrementAndGet();
                    response.setHeader("Retry-After",
                            String.valueOf(WebServer.RETRY_AFTER_MILLIS / 1000));
                    return null;
                }
                return new WebSocketStream(web, this);
            });
        }

        WebSocketServerFactory factory() {
            return factory;
        }

        boolean isUpgrade(HttpServletRequest request, HttpServletResponse response) {
            return factory.isUpgradeRequest(request, response);
        }

        /** Upgrades the request to a socket, unless too many sockets wait for their hello. */
        void accept(HttpServletRequest request, HttpServletResponse response)
                throws IOException, WebServer.Refusal {
            if (pending.get() >= MAX_PENDING) {
                response.setHeader("Retry-After",
                        String.valueOf(WebServer.RETRY_AFTER_MILLIS / 1000));
                throw new WebServer.Refusal(503, "too many sockets waiting for their token");
            }
            if (!factory.acceptWebSocket(request, response) && !response.isCommitted()) {
                throw new WebServer.Refusal(400, "not a WebSocket upgrade");
            }
        }

        /** Closes every socket, as the service stops. */
        void closeAll() {
            for (WebSocketStream socket : open) {
                socket.refuse(StatusCode.SHUTDOWN, "the service stops");
            }
        }
    }
}
