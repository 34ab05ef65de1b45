package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.io.Writer;
import java.net.BindException;
import java.net.URLDecoder;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;
import org.eclipse.jetty.http.BadMessageException;
import org.eclipse.jetty.http.HttpFields;
import org.eclipse.jetty.http.HttpHeader;
import org.eclipse.jetty.http.HttpParser;
import org.eclipse.jetty.io.Connection;
import org.eclipse.jetty.server.ConnectionLimit;
import org.eclipse.jetty.server.HttpConfiguration;
import org.eclipse.jetty.server.HttpConnection;
import org.eclipse.jetty.server.HttpConnectionFactory;
import org.eclipse.jetty.server.Request;
import org.eclipse.jetty.server.Server;
import org.eclipse.jetty.server.ServerConnector;
import org.eclipse.jetty.server.handler.AbstractHandler;
import org.eclipse.jetty.server.handler.ErrorHandler;
import org.eclipse.jetty.util.BufferUtil;
import org.eclipse.jetty.util.thread.QueuedThreadPool;
import org.eclipse.jetty.util.thread.ScheduledExecutorScheduler;
import org.eclipse.jetty.util.thread.Scheduler;

/**
 * The HTTP side of the example service, on Jetty, bound to 127.0.0.1 only: the page and its
 * script and style from class-path resources, one push stream per client (a WebSocket,
 * {@link WebSocketStream}, or Server-Sent Events, {@link EventStream}), a POST to publish, and a
 * small statistics document for tests and tools. The streams' events, their ids, replay and memory
 * bounds are the {@link EventHub}'s; what a client posts goes through {@link ClientPublishing},
 * to the {@link NativeDelivery} the server was started with when native code subscribed the
 * channel.
 *
 * <p>Every request passes the {@link RequestGuards} (site, Host, Origin) first, in the
 * {@link GuardedHandler} in front of the routes, and every request but those for the page and its
 * files must carry the run's access token, which the guards make and check; a socket gives it in
 * its hello.
 *
 * <p>Limits: at most {@link #MAX_CONNECTIONS} connections (more wait in the listen queue); a
 * connection that neither reads nor writes for {@link #IDLE_TIMEOUT_MILLIS} is closed, which also
 * ends a stream whose client stopped reading; a request header over {@link #MAX_HEADER_BYTES} gets
 * 431, and one that is still incomplete after {@link #HEADER_DEADLINE_MILLIS} is closed; a body
 * must have arrived, in any number of pieces, within {@link #BODY_DEADLINE_MILLIS} of the end of its
 * request's header (408 otherwise).
 *
 * <p>Every thread it starts is a daemon. It changes nothing of the process beyond its own
 * threads and port: Jetty's own log is the host's to configure (the demo turns it off with the
 * JVM's options), and an error that ends one of its threads (an OutOfMemoryError among them) is
 * told in its log, while what the process does then is the host's decision (the demo's JVM runs
 * with ExitOnOutOfMemoryError). All methods may be called from any thread.
 */
final class WebServer {
    /** A POST body longer than this is refused with 413. */
    static final int MAX_BODY_BYTES = 64 * 1024;
    /** Open connections at most; further ones wait in the kernel's listen queue. */
    static final int MAX_CONNECTIONS = 1_024;
    /** A connection without any progress for this long is closed, a blocked write included. */
    static final long IDLE_TIMEOUT_MILLIS = 10_000;
    /** The request line and headers of one request, at most; more gets 431. */
    static final int MAX_HEADER_BYTES = 8 * 1024;
    /**
     * A request header still incomplete at two checks this far apart is closed: one that trickles
     * in ends within twice this time of its first byte.
     */
    static final long HEADER_DEADLINE_MILLIS = 5_000;
    /**
     * A request body must have arrived whole this soon after the end of its header: the largest
     * body, {@link #MAX_BODY_BYTES}, at about 2 KiB/s, with any pauses on the way.
     */
    static final long BODY_DEADLINE_MILLIS = 30_000;
    /**
     * Threads of the pool: one per open stream, which writes it with blocking writes, and the rest
     * for Jetty's acceptor and selectors and for requests, native deliveries among them.
     */
    static final int REQUEST_THREADS = 40;
    static final int MAX_THREADS = EventHub.MAX_CLIENTS + REQUEST_THREADS;

    private static final String RESOURCE_FOLDER = "web/";
    /** Set on a request once it has shown the run's token. */
    private static final String TOKEN_SHOWN = WebServer.class.getName() + ".tokenShown";
    /** The page's files, read once from the class path and shared by every answer. */
    private final Map<String, byte[]> resources = new ConcurrentHashMap<>();

    private final EventHub<WebClient> hub = new EventHub<>();
    private final NativeChannels nativeChannels = new NativeChannels();
    private final PushStreams streams = new PushStreams(hub, nativeChannels::json);
    private final ClientPublishing publishing;

    private final Server server;
    private final ServerConnector connector;
    private final RequestGuards guards;
    private final EventStream events;
    private final WebSocketStream.Endpoints sockets;
    /** The lines for the operator, which no request waits for. */
    private final ServiceLog log = new ServiceLog(System.err, "velmora-web-log");

    private WebServer(Set<String> allowedOrigins, NativeDelivery delivery) {
        this.guards = new RequestGuards(allowedOrigins);
        this.publishing = new ClientPublishing(hub, nativeChannels, delivery);
        this.events = new EventStream(streams, guards);
        nativeChannels.onChange(streams::channelsChanged);

        QueuedThreadPool pool = new QueuedThreadPool(MAX_THREADS, 8, 60_000) {
            @Override
            public Thread newThread(Runnable job) {
                Thread thread = super.newThread(job);
                thread.setUncaughtExceptionHandler((t, e) -> log.line(
                        "velmora-web: " + t.getName() + " ended: " + e.getClass().getName()));
                return thread;
            }
        };
        pool.setName("velmora-web");
        pool.setDaemon(true);
        // Threads kept in reserve would come out of the budget above; every thread serves.
        pool.setReservedThreads(0);
        pool.setStopTimeout(5_000);
        server = new Server(pool);
        server.setStopTimeout(5_000);
        server.setStopAtShutdown(false);
        server.addBean(new ScheduledExecutorScheduler("velmora-web-scheduler", true));

        HttpConfiguration config = new HttpConfiguration();
        config.setSendServerVersion(false);
        config.setSendXPoweredBy(false);
        config.setRequestHeaderSize(MAX_HEADER_BYTES);
        // No minimum data rate: Jetty would check it from a body's first byte on, so that one pause
        // refuses an honest request; the body's deadline (readBody) takes its place.
        connector = new ServerConnector(server, 1, 2, new HttpConnectionFactory(config));
        connector.setHost("127.0.0.1");
        connector.setIdleTimeout(IDLE_TIMEOUT_MILLIS);
        connector.setAcceptQueueSize(128);
        // Small writes go out at once (Jetty's default, kept on purpose), and a bounded send
        // buffer keeps what a client that stopped reading has not taken within a known size.
        connector.setAcceptedTcpNoDelay(true);
        connector.setAcceptedSendBufferSize(128 * 1024);
        connector.addBean(new HeaderDeadline());
        server.addConnector(connector);
        server.addBean(new ConnectionLimit(MAX_CONNECTIONS, server));
        server.setErrorHandler(new TextErrors());
        sockets = new WebSocketStream.Endpoints(streams, guards, publishing::publish, pool,
                connector.getByteBufferPool(), connector.getScheduler(), IDLE_TIMEOUT_MILLIS);
        server.addBean(sockets.factory());
        GuardedHandler guarded = new GuardedHandler(guards);
        guarded.setHandler(new AbstractHandler() {
            @Override
            public void handle(String target, Request base, HttpServletRequest request,
                    HttpServletResponse response) throws IOException {
                base.setHandled(true);
                WebServer.this.handle(request, response);
            }
        });
        server.setHandler(guarded);
    }

    /**
     * Starts the server on 127.0.0.1 and the given port (0 picks a free one). A port that cannot
     * be had fails with a BindException that names it and the cause. What web clients post on a
     * channel that native code subscribed goes to the delivery.
     */
    static WebServer start(int port, Set<String> allowedOrigins, NativeDelivery delivery)
            throws IOException {
        WebServer web = new WebServer(allowedOrigins, delivery);
        web.connector.setPort(port);
        try {
            web.server.start();
        } catch (Exception e) {
            try {
                web.server.stop();
            } catch (Exception ignored) {
                // Nothing more to free.
            }
            Throwable cause = e;
            while (cause.getCause() != null && !(cause instanceof BindException)) {
                cause = cause.getCause();
            }
            String why = cause.getMessage() == null ? cause.toString() : cause.getMessage();
            BindException failure = new BindException(
                    "cannot listen on 127.0.0.1:" + port + ": " + why);
            failure.initCause(e);
            throw failure;
        }
        return web;
    }

    int port() {
        return connector.getLocalPort();
    }

    /** Stops accepting, closes every connection and ends every thread of the server. */
    void stop() {
        hub.releaseAll();
        sockets.closeAll();
        // A request thread may be inside native code, delivering a message; the pool waits for
        // it (up to its stop timeout), and the host program destroys the JVM and its handlers only
        // after stop() returns.
        try {
            server.stop();
        } catch (Exception e) {
            log.line("velmora-web: stopping the server: " + e);
        }
        log.flush(1_000);
        log.stop();
    }

    /**
     * Closes connections whose request header is still incomplete at two checks in a row with no
     * request completed in between: the idle timeout alone would let a client that sends one byte
     * now and then keep a connection for good. A connection's check is cancelled when it closes
     * (or is upgraded to a socket): thousands of connections a second may come and go, and a
     * check left waiting would keep each one's parser and buffers for seconds.
     */
    private final class HeaderDeadline implements Connection.Listener {
        private final Map<HttpConnection, Scheduler.Task> checks = new ConcurrentHashMap<>();

        @Override
        public void onOpened(Connection connection) {
            if (connection instanceof HttpConnection) {
                schedule((HttpConnection) connection, -1, false);
            }
        }

        @Override
        public void onClosed(Connection connection) {
            Scheduler.Task check = checks.remove(connection);
            if (check != null) {
                check.cancel();
            }
        }

        private void schedule(HttpConnection connection, long requests, boolean midHeader) {
            Scheduler scheduler = connector.getScheduler();
            Scheduler.Task check = scheduler.schedule(() -> check(connection, requests, midHeader),
                    HEADER_DEADLINE_MILLIS, TimeUnit.MILLISECONDS);
            checks.put(connection, check);
            // Closed meanwhile: onClosed may have run before the put.
            if (!connection.getEndPoint().isOpen() && checks.remove(connection, check)) {
                check.cancel();
            }
        }

        private void check(HttpConnection connection, long requestsBefore, boolean wasMidHeader) {
            if (!connection.getEndPoint().isOpen()
                    || connection.getEndPoint().getConnection() != connection) {
                checks.remove(connection);
                return;
            }
            HttpParser parser = connection.getParser();
            boolean midHeader = parser.inHeaderState() && !parser.isStart();
            long requests = connection.getMessagesIn();
            if (midHeader && wasMidHeader && requests == requestsBefore) {
                connection.getEndPoint().close();
                return;
            }
            schedule(connection, requests, midHeader);
        }
    }

    /** Error answers as one line of text: a status and its reason, never an exception's text. */
    private static final class TextErrors extends ErrorHandler {
        TextErrors() {
            setShowStacks(false);
            setShowMessageInTitle(false);
        }

        @Override
        protected void generateAcceptableResponse(Request base, HttpServletRequest request,
                HttpServletResponse response, int code, String message) throws IOException {
            base.setHandled(true);
            response.setContentType("text/plain; charset=utf-8");
            response.setHeader("Cache-Control", "no-store");
            response.setHeader("Referrer-Policy", "no-referrer");
            try (Writer out = response.getWriter()) {
                out.write(code + " " + reasonOf(code) + "\n");
            }
        }

        @Override
        public ByteBuffer badMessageError(int status, String reason, HttpFields fields) {
            fields.put(HttpHeader.CONTENT_TYPE, "text/plain; charset=utf-8");
            fields.put(HttpHeader.CACHE_CONTROL, "no-store");
            return BufferUtil.toBuffer(status + " " + reasonOf(status) + "\n");
        }

        private static String reasonOf(int code) {
            switch (code) {
                case 400: return "bad request";
                case 408: return "request timed out";
                case 413: return "request too large";
                case 414: return "URI too long";
                case 431: return "request header too large";
                case 404: return "not found";
                case 405: return "method not allowed";
                case 426: return "upgrade required";
                default: return "error";
            }
        }
    }

    /**
     * Gives the message a global id and queues it for every web client that follows the channel;
     * never waits on a client. Gives the event's id.
     */
    long publish(String channel, String message, String type) {
        return hub.publish(channel, message, type);
    }

    /** Notes that native code subscribed the channel or left it; every client is told. */
    void setNativeChannel(String channel, boolean subscribed) {
        nativeChannels.set(channel, subscribed);
    }

    // ---- HTTP ----

    private void handle(HttpServletRequest request, HttpServletResponse response)
            throws IOException {
        GuardedHandler.setAnswerHeaders(response);
        try {
            route(request, response, headerEndNanos(request));
        } catch (Refusal refusal) {
            // A request that has not shown the token gets its refusal and nothing more: the
            // connection ends with it, so that requests written one after the other cannot make
            // the service write one refusal after another to a client that may never read them.
            if (request.getAttribute(TOKEN_SHOWN) == null) {
                response.setHeader("Connection", "close");
            }
            try {
                sendText(request, response, refusal.status, refusal.getMessage());
            } catch (IOException e) {
                // The client went away.
            }
        } catch (IOException e) {
            // The client went away, or a write timed out; nothing to answer.
        } catch (Throwable e) {
            // Any other fault of the service's own logic ends this request alone. The answer
            // never holds the exception's text; the log never holds the query, where the token
            // may be.
            log.line("velmora-web: internal error on " + request.getMethod() + " "
                    + request.getRequestURI() + ": " + e.getClass().getName());
            if (!response.isCommitted()) {
                try {
                    response.reset();
                    sendText(request, response, 500, "internal error");
                } catch (Throwable ignored) {
                    // The connection is closed with the request.
                }
            }
        }
    }

    // When the request's header was complete, on the clock of System.nanoTime(): Jetty stamps
    // the request then, on the wall clock.
    private static long headerEndNanos(HttpServletRequest request) {
        long sinceMillis = System.currentTimeMillis() - Request.getBaseRequest(request).getTimeStamp();
        return System.nanoTime() - TimeUnit.MILLISECONDS.toNanos(Math.max(0, sinceMillis));
    }

    private void route(HttpServletRequest request, HttpServletResponse response,
            long headerEndNanos) throws IOException, Refusal {
        // The site, Host and Origin were checked in front of every route (GuardedHandler).
        String method = request.getMethod();
        String path = request.getRequestURI();
        switch (path) {
            case "/":
            case "/index.html":
                sendResource(request, response, method, "index.html", "text/html; charset=utf-8");
                return;
            case "/app.js":
                sendResource(request, response, method, "app.js",
                        "text/javascript; charset=utf-8");
                return;
            case "/style.css":
                sendResource(request, response, method, "style.css", "text/css; charset=utf-8");
                return;
            case "/velmora-client.js":
            case "/figures.js":
                // The page's modules: the client of the socket, and the figures' chart.
                sendResource(request, response, method, path.substring(1),
                        "text/javascript; charset=utf-8");
                return;
            case "/ws":
                // A browser's WebSocket cannot send a header: the socket gives the token as its
                // first message, and until then holds no slot (WebSocketStream).
                if (sockets.isUpgrade(request, response)) {
                    allow(response, method, "GET");
                    sockets.accept(request, response);
                    return;
                }
                break;
            default:
                break;
        }
        // Everything else needs the token, checked before any other work: a query that does not
        // decode is refused only after it, so that a request without the token learns nothing
        // but 403.
        Query query = Query.parse(request.getQueryString());
        guards.checkToken(request, path.equals("/events") ? query.values : Collections.emptyMap());
        request.setAttribute(TOKEN_SHOWN, Boolean.TRUE);
        if (query.malformed) {
            throw new Refusal(400, "malformed query");
        }
        switch (path) {
            case "/events":
                allow(response, method, "GET");
                events.serve(request, response, query.values);
                return;
            case "/publish":
                allow(response, method, "POST");
                publishFromClient(request, response, headerEndNanos);
                return;
            case "/ws":
                // Not an upgrade: a client whose socket failed to open asks here why, with the
                // token in its header, and learns whether the slots are full.
                allow(response, method, "GET");
                String busy = streams.full() ? PushStreams.Busy.NO_SLOT.text
                        : sockets.recentRefusal();
                if (busy != null) {
                    response.setHeader("Retry-After",
                            String.valueOf(PushStreams.RETRY_AFTER_MILLIS / 1000));
                    throw new Refusal(503, busy);
                }
                throw new Refusal(426, "open a WebSocket here");
            case "/api/stats":
                allow(response, method, "GET", "HEAD");
                sendJson(request, response, 200, statsJson());
                return;
            default:
                throw new Refusal(404, "no such path");
        }
    }

    /**
     * A request's query: the values of each name, from the parts that decode, and whether any part
     * did not (a malformed percent escape), which the route refuses once the token is checked.
     */
    private static final class Query {
        final Map<String, List<String>> values;
        final boolean malformed;

        private Query(Map<String, List<String>> values, boolean malformed) {
            this.values = values;
            this.malformed = malformed;
        }

        static Query parse(String raw) {
            if (raw == null || raw.isEmpty()) {
                return new Query(Collections.emptyMap(), false);
            }
            Map<String, List<String>> values = new java.util.HashMap<>();
            boolean malformed = false;
            for (String part : raw.split("&")) {
                int eq = part.indexOf('=');
                try {
                    String key = URLDecoder.decode(eq < 0 ? part : part.substring(0, eq),
                            StandardCharsets.UTF_8);
                    String value = eq < 0 ? ""
                            : URLDecoder.decode(part.substring(eq + 1), StandardCharsets.UTF_8);
                    values.computeIfAbsent(key, k -> new ArrayList<>()).add(value);
                } catch (IllegalArgumentException e) {
                    malformed = true;
                }
            }
            return new Query(values, malformed);
        }
    }

    private static void allow(HttpServletResponse response, String method, String... allowed)
            throws Refusal {
        for (String each : allowed) {
            if (each.equals(method)) {
                return;
            }
        }
        response.setHeader("Allow", String.join(", ", allowed));
        throw new Refusal(405, "method not allowed");
    }

    private void sendResource(HttpServletRequest request, HttpServletResponse response,
            String method, String name, String type) throws IOException, Refusal {
        allow(response, method, "GET", "HEAD");
        byte[] content = resources.get(name);
        if (content == null) {
            try (InputStream in = WebServer.class.getResourceAsStream(RESOURCE_FOLDER + name)) {
                if (in == null) {
                    throw new Refusal(404, "resource missing from the class path");
                }
                content = in.readAllBytes();
            }
            resources.putIfAbsent(name, content);
        }
        response.setHeader("Content-Security-Policy",
                "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
        AnswerWriter.send(request, response, 200, type, content);
    }

    private void publishFromClient(HttpServletRequest request, HttpServletResponse response,
            long headerEndNanos) throws IOException, Refusal {
        long length = request.getContentLengthLong();
        if (length > MAX_BODY_BYTES) {
            throw new Refusal(413, "body over " + MAX_BODY_BYTES + " bytes");
        }
        byte[] body = readBody(Request.getBaseRequest(request), length,
                headerEndNanos + TimeUnit.MILLISECONDS.toNanos(BODY_DEADLINE_MILLIS));
        if (body.length > MAX_BODY_BYTES) {
            throw new Refusal(413, "body over " + MAX_BODY_BYTES + " bytes");
        }
        Map<String, Object> fields;
        try {
            fields = Json.parseObject(new String(body, StandardCharsets.UTF_8));
        } catch (Json.ParseException e) {
            throw new Refusal(400, "malformed JSON: " + e.getMessage());
        }
        sendJson(request, response, 202, publishing.publish(fields).object());
    }

    /**
     * Reads a request's body, at most {@link #MAX_BODY_BYTES} and one more, until the deadline:
     * each read may wait only for what is left of it, so pauses of any length within the deadline
     * are taken and a body trickled past it is refused with 408. A body of known length is read
     * to its last byte and no further, so one that has arrived is never refused.
     */
    private static byte[] readBody(Request base, long length, long deadlineNanos)
            throws IOException, Refusal {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] buffer = new byte[8192];
        int limit = MAX_BODY_BYTES + 1;
        if (length >= 0) {
            limit = (int) Math.min(limit, length);
        }
        org.eclipse.jetty.io.EndPoint endPoint = base.getHttpChannel().getEndPoint();
        long idleTimeout = endPoint.getIdleTimeout();
        InputStream in = base.getInputStream();
        int total = 0;
        try {
            while (total < limit) {
                long left = TimeUnit.NANOSECONDS.toMillis(deadlineNanos - System.nanoTime());
                if (left <= 0) {
                    throw new Refusal(408, "the body did not arrive within "
                            + BODY_DEADLINE_MILLIS / 1000 + " s");
                }
                // Within the body's deadline a pause may be longer than the idle timeout.
                endPoint.setIdleTimeout(left);
                int n = in.read(buffer, 0, Math.min(buffer.length, limit - total));
                if (n < 0) {
                    break;
                }
                out.write(buffer, 0, n);
                total += n;
            }
        } catch (IOException | BadMessageException e) {
            // A read that waited past the deadline ends with a timeout in the exception's chain;
            // a body Jetty cannot parse (a chunk size it cannot hold among them) as an early end
            // of the input. When the client did go away, the answer goes nowhere.
            for (Throwable cause = e; cause != null; cause = cause.getCause()) {
                if (cause instanceof java.util.concurrent.TimeoutException
                        || cause instanceof java.net.SocketTimeoutException) {
                    throw new Refusal(408, "the body did not arrive within "
                            + BODY_DEADLINE_MILLIS / 1000 + " s");
                }
            }
            throw new Refusal(400, "malformed or incomplete body");
        } finally {
            endPoint.setIdleTimeout(idleTimeout);
        }
        return out.toByteArray();
    }

    private String statsJson() {
        return hub.statsJson(PushStreams.clientBounds(),
                new Json.Members().number("socketsWaiting", sockets.waiting())
                        .number("logLinesDropped", log.dropped())
                        .raw("channels", nativeChannels.json().object()));
    }

    // Every answer but the event stream's is written by AnswerWriter, which no thread waits on.
    private static void sendText(HttpServletRequest request, HttpServletResponse response,
            int status, String text) throws IOException {
        AnswerWriter.send(request, response, status, "text/plain; charset=utf-8",
                (text + "\n").getBytes(StandardCharsets.UTF_8));
    }

    private static void sendJson(HttpServletRequest request, HttpServletResponse response,
            int status, String json) throws IOException {
        AnswerWriter.send(request, response, status, "application/json",
                json.getBytes(StandardCharsets.UTF_8));
    }

    /** Prints the line that scripts read to learn the port. */
    void announce(PrintStream out) {
        out.println("velmora-web: listening on http://127.0.0.1:" + port() + "/#token="
                + guards.tokenText());
        out.flush();
    }
}
