package com.quarvel.toolbox.shared.velmora_bridge;

import com.sun.net.httpserver.Headers;
import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The HTTP side of the example service, bound to 127.0.0.1 only: the page and its script and style
 * from class-path resources, one Server-Sent Events stream per client, a POST to publish, and a
 * small statistics document for tests and tools.
 *
 * <p>Every thread it starts is a daemon. All public methods may be called from any thread.
 */
final class WebServer {
    /** A POST body longer than this is refused with 413. */
    static final int MAX_BODY_BYTES = 64 * 1024;
    /** Open push streams allowed at once; one more is refused with 503. */
    static final int MAX_CLIENTS = 64;
    /** Events kept for clients that reconnect with Last-Event-ID. */
    static final int REPLAY_CAPACITY = 16_384;

    private static final String RESOURCE_FOLDER = "web/";

    private final Object lock = new Object();
    // Guarded by lock: the id of the next event, the replay ring, the open streams.
    private long nextId = 1;
    private final WebEvent[] ring = new WebEvent[REPLAY_CAPACITY];
    private int ringStart;
    private int ringSize;
    private final List<WebClient> clients = new ArrayList<>();
    private long nextClientId = 1;
    private final Set<String> nativeChannels = new TreeSet<>();

    private final HttpServer server;
    private final ExecutorService executor;
    private volatile Thread prober;

    private WebServer(HttpServer server, ExecutorService executor) {
        this.server = server;
        this.executor = executor;
    }

    /** Starts the server on 127.0.0.1 and the given port (0 picks a free one). */
    static WebServer start(int port) throws IOException {
        // The JDK's server reads this once, when its configuration class loads: every accepted
        // socket then sends small writes at once instead of waiting for the peer's acknowledgement.
        if (System.getProperty("sun.net.httpserver.nodelay") == null) {
            System.setProperty("sun.net.httpserver.nodelay", "true");
        }
        ExecutorService executor = Executors.newCachedThreadPool(daemonThreads("velmora-web-"));
        HttpServer server = HttpServer.create(
                new InetSocketAddress(InetAddress.getByName("127.0.0.1"), port), 128);
        WebServer web = new WebServer(server, executor);
        server.createContext("/", web::handle);
        server.setExecutor(executor);
        // A new thread is a daemon when the thread that creates it is one; the JDK's server makes
        // its dispatcher thread in start(), so start() runs on a daemon thread.
        Thread starter = daemonThreads("velmora-web-start").newThread(server::start);
        starter.start();
        try {
            starter.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted while starting the server", e);
        }
        return web;
    }

    int port() {
        return server.getAddress().getPort();
    }

    /** Stops accepting, closes every connection and ends every thread of the server. */
    void stop() {
        Thread probing = prober;
        if (probing != null) {
            probing.interrupt();
        }
        List<WebClient> open;
        synchronized (lock) {
            open = new ArrayList<>(clients);
            clients.clear();
        }
        for (WebClient client : open) {
            client.close();
        }
        server.stop(0);
        executor.shutdownNow();
        // A request thread may be inside native code, delivering a message; the host program
        // destroys the JVM and its handlers only after those deliveries are done.
        try {
            executor.awaitTermination(5, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static ThreadFactory daemonThreads(String prefix) {
        AtomicInteger count = new AtomicInteger();
        return runnable -> {
            Thread thread = new Thread(runnable, prefix + count.incrementAndGet());
            thread.setDaemon(true);
            return thread;
        };
    }

    // ---- publishing ----

    /**
     * Gives the message a global id, keeps it for replay and queues it for every client that
     * follows the channel. Waits for nothing but the short lock of the queues.
     */
    long publish(String channel, String message, String type) {
        byte[] body = WebEvent.envelope(channel, message, type);
        synchronized (lock) {
            WebEvent event = WebEvent.withId(nextId++, channel, body);
            int end = (ringStart + ringSize) % REPLAY_CAPACITY;
            ring[end] = event;
            if (ringSize < REPLAY_CAPACITY) {
                ++ringSize;
            } else {
                ringStart = (ringStart + 1) % REPLAY_CAPACITY;
            }
            for (WebClient client : clients) {
                if (client.follows(channel)) {
                    client.enqueue(event);
                }
            }
            return event.id;
        }
    }

    void setNativeChannel(String channel, boolean subscribed) {
        synchronized (lock) {
            boolean changed =
                    subscribed ? nativeChannels.add(channel) : nativeChannels.remove(channel);
            if (changed) {
                String json = nativeChannelsJson();
                for (WebClient client : clients) {
                    client.sendControl("channels", json);
                }
            }
        }
    }

    boolean isNativeChannel(String channel) {
        synchronized (lock) {
            return nativeChannels.contains(channel);
        }
    }

    // Called with lock held.
    private String nativeChannelsJson() {
        StringBuilder out = new StringBuilder("{\"native\":[");
        boolean first = true;
        for (String channel : nativeChannels) {
            if (!first) {
                out.append(',');
            }
            first = false;
            Json.quote(out, channel);
        }
        return out.append("]}").toString();
    }

    /**
     * Publishes probe messages from Java itself, at the given average rate, on the channel: each
     * holds its sequence number and the System.nanoTime() of its publication (the clock that native
     * code reads as CLOCK_MONOTONIC), so that a round trip that ends in native code can be timed
     * there. Each interval is drawn between half and one and a half periods, so that the probes
     * meet every phase of the periodic work around them.
     */
    void startJavaProbes(String channel, int perSecond) {
        Thread thread = daemonThreads("velmora-web-probe").newThread(() -> {
            final long period = 1_000_000_000L / perSecond;
            long next = System.nanoTime();
            for (long seq = 0; !Thread.currentThread().isInterrupted(); ++seq) {
                next += period / 2 + ThreadLocalRandom.current().nextLong(period);
                long wait = next - System.nanoTime();
                if (wait > 0) {
                    try {
                        Thread.sleep(wait / 1_000_000, (int) (wait % 1_000_000));
                    } catch (InterruptedException e) {
                        return;
                    }
                }
                publish(channel,
                        "{\"probe\":\"java\",\"seq\":" + seq + ",\"t0\":" + System.nanoTime() + "}",
                        "application/json");
            }
        });
        prober = thread;
        thread.start();
    }

    // ---- HTTP ----

    private void handle(HttpExchange exchange) throws IOException {
        try {
            route(exchange);
        } catch (IOException e) {
            // The client went away; nothing to answer.
        } catch (RuntimeException e) {
            sendText(exchange, 500, "internal error: " + e);
        } finally {
            exchange.close();
        }
    }

    private void route(HttpExchange exchange) throws IOException {
        Headers headers = exchange.getRequestHeaders();
        String host = headers.getFirst("Host");
        if (!isLoopbackHost(host)) {
            sendText(exchange, 403, "the Host must name a loopback address");
            return;
        }
        String origin = headers.getFirst("Origin");
        if (origin != null && !origin.equalsIgnoreCase("http://" + host)) {
            sendText(exchange, 403, "the Origin does not match the Host");
            return;
        }
        String method = exchange.getRequestMethod();
        String path = exchange.getRequestURI().getRawPath();
        switch (path) {
            case "/":
            case "/index.html":
                if (allow(exchange, method, "GET")) {
                    sendResource(exchange, "index.html", "text/html; charset=utf-8");
                }
                return;
            case "/app.js":
                if (allow(exchange, method, "GET")) {
                    sendResource(exchange, "app.js", "text/javascript; charset=utf-8");
                }
                return;
            case "/style.css":
                if (allow(exchange, method, "GET")) {
                    sendResource(exchange, "style.css", "text/css; charset=utf-8");
                }
                return;
            case "/events":
                if (allow(exchange, method, "GET")) {
                    openStream(exchange);
                }
                return;
            case "/publish":
                if (allow(exchange, method, "POST")) {
                    publishFromClient(exchange);
                }
                return;
            case "/api/stats":
                if (allow(exchange, method, "GET")) {
                    sendJson(exchange, 200, statsJson());
                }
                return;
            default:
                sendText(exchange, 404, "no such path");
        }
    }

    /**
     * Whether a Host header names a loopback address: 127.0.0.1, localhost or [::1], with any port
     * or none. A browser sends the name it was given, so this keeps pages of other names (DNS
     * rebinding) away, while an SSH tunnel to a local port still works.
     */
    static boolean isLoopbackHost(String host) {
        if (host == null) {
            return false;
        }
        String name = host.toLowerCase(Locale.ROOT);
        String rest;
        if (name.startsWith("[::1]")) {
            rest = name.substring(5);
        } else if (name.startsWith("127.0.0.1")) {
            rest = name.substring(9);
        } else if (name.startsWith("localhost")) {
            rest = name.substring(9);
        } else {
            return false;
        }
        if (rest.isEmpty()) {
            return true;
        }
        if (rest.charAt(0) != ':' || rest.length() == 1 || rest.length() > 6) {
            return false;
        }
        for (int i = 1; i < rest.length(); ++i) {
            if (rest.charAt(i) < '0' || rest.charAt(i) > '9') {
                return false;
            }
        }
        return true;
    }

    private static boolean allow(HttpExchange exchange, String method, String allowed)
            throws IOException {
        if (method.equals(allowed)) {
            return true;
        }
        exchange.getResponseHeaders().set("Allow", allowed);
        sendText(exchange, 405, "method not allowed");
        return false;
    }

    private void sendResource(HttpExchange exchange, String name, String type) throws IOException {
        byte[] content;
        try (InputStream in = WebServer.class.getResourceAsStream(RESOURCE_FOLDER + name)) {
            if (in == null) {
                sendText(exchange, 404, "resource missing from the class path");
                return;
            }
            content = in.readAllBytes();
        }
        Headers response = exchange.getResponseHeaders();
        response.set("Content-Security-Policy",
                "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
        send(exchange, 200, type, content);
    }

    private void openStream(HttpExchange exchange) throws IOException {
        Set<String> channels = null;
        String label = "";
        String query = exchange.getRequestURI().getRawQuery();
        if (query != null) {
            for (String part : query.split("&")) {
                int eq = part.indexOf('=');
                String key = eq < 0 ? part : part.substring(0, eq);
                String value =
                        eq < 0 ? "" : URLDecoder.decode(part.substring(eq + 1), StandardCharsets.UTF_8);
                if (key.equals("channel")) {
                    if (channels == null) {
                        channels = new HashSet<>();
                    }
                    channels.add(value);
                } else if (key.equals("label")) {
                    label = value;
                }
            }
        }
        long lastEventId = -1;
        String lastHeader = exchange.getRequestHeaders().getFirst("Last-Event-ID");
        if (lastHeader != null) {
            try {
                lastEventId = Long.parseLong(lastHeader.trim());
            } catch (NumberFormatException e) {
                // A client that sends no valid id starts with the live stream.
            }
        }

        WebClient client;
        synchronized (lock) {
            if (clients.size() >= MAX_CLIENTS) {
                client = null;
            } else {
                client = new WebClient(nextClientId++, label, channels);
                client.sendControl("hello", "{\"client\":" + client.id + "}");
                client.sendControl("channels", nativeChannelsJson());
                if (lastEventId >= 0) {
                    replayInto(client, lastEventId);
                }
                clients.add(client);
            }
        }
        if (client == null) {
            exchange.getResponseHeaders().set("Retry-After", "5");
            sendText(exchange, 503, "too many clients (at most " + MAX_CLIENTS + ")");
            return;
        }
        try {
            Headers response = exchange.getResponseHeaders();
            response.set("Content-Type", "text/event-stream; charset=utf-8");
            response.set("Cache-Control", "no-store");
            exchange.sendResponseHeaders(200, 0);
            try (OutputStream body = exchange.getResponseBody()) {
                body.write("retry: 1000\n\n".getBytes(StandardCharsets.US_ASCII));
                body.flush();
                client.stream(body);
            }
        } finally {
            synchronized (lock) {
                clients.remove(client);
            }
            client.close();
        }
    }

    // Called with lock held: queues the kept events after lastEventId, and counts as dropped those
    // the ring no longer holds.
    private void replayInto(WebClient client, long lastEventId) {
        long oldestKept = ringSize == 0 ? nextId : ring[ringStart].id;
        if (lastEventId + 1 < oldestKept) {
            client.addDropped(oldestKept - (lastEventId + 1));
        }
        for (int i = 0; i < ringSize; ++i) {
            WebEvent event = ring[(ringStart + i) % REPLAY_CAPACITY];
            if (event.id > lastEventId && client.follows(event.channel)) {
                client.enqueue(event);
            }
        }
    }

    private void publishFromClient(HttpExchange exchange) throws IOException {
        String length = exchange.getRequestHeaders().getFirst("Content-Length");
        if (length != null) {
            try {
                if (Long.parseLong(length.trim()) > MAX_BODY_BYTES) {
                    sendText(exchange, 413, "body over " + MAX_BODY_BYTES + " bytes");
                    return;
                }
            } catch (NumberFormatException e) {
                sendText(exchange, 400, "bad Content-Length");
                return;
            }
        }
        byte[] body = readAtMost(exchange.getRequestBody(), MAX_BODY_BYTES + 1);
        if (body.length > MAX_BODY_BYTES) {
            sendText(exchange, 413, "body over " + MAX_BODY_BYTES + " bytes");
            return;
        }
        Map<String, Object> request;
        try {
            request = Json.parseObject(new String(body, StandardCharsets.UTF_8));
        } catch (Json.ParseException e) {
            sendText(exchange, 400, "malformed JSON: " + e.getMessage());
            return;
        }
        Object channel = request.get("channel");
        if (!(channel instanceof String) || ((String) channel).isEmpty()) {
            sendText(exchange, 400, "a non-empty string \"channel\" is required");
            return;
        }
        Object message = request.getOrDefault("message", "");
        if (!(message instanceof String)) {
            sendText(exchange, 400, "\"message\" must be a string");
            return;
        }
        Object type = request.getOrDefault("type", "text/plain");
        if (!(type instanceof String)) {
            sendText(exchange, 400, "\"type\" must be a string");
            return;
        }
        // A channel that native code subscribed is consumed by native code; any other channel is
        // published to the web clients that follow it.
        if (isNativeChannel((String) channel)) {
            try {
                ServerPubSub.deliverToNative((String) channel, (String) message, (String) type);
            } catch (UnsatisfiedLinkError e) {
                sendText(exchange, 503, "the native side has not registered its delivery method");
                return;
            }
            sendJson(exchange, 202, "{\"native\":true}");
        } else {
            long id = publish((String) channel, (String) message, (String) type);
            sendJson(exchange, 202, "{\"native\":false,\"id\":" + id + "}");
        }
    }

    private static byte[] readAtMost(InputStream in, int limit) throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] buffer = new byte[8192];
        int total = 0;
        while (total < limit) {
            int n = in.read(buffer, 0, Math.min(buffer.length, limit - total));
            if (n < 0) {
                break;
            }
            out.write(buffer, 0, n);
            total += n;
        }
        return out.toByteArray();
    }

    private String statsJson() {
        StringBuilder out = new StringBuilder("{\"clients\":[");
        synchronized (lock) {
            for (int i = 0; i < clients.size(); ++i) {
                if (i > 0) {
                    out.append(',');
                }
                out.append(clients.get(i).statsJson());
            }
            out.append("],\"lastEventId\":").append(nextId - 1);
            out.append(",\"maxClients\":").append(MAX_CLIENTS);
            out.append(",\"queueCapacity\":").append(WebClient.QUEUE_CAPACITY);
            out.append(",\"channels\":").append(nativeChannelsJson());
        }
        return out.append('}').toString();
    }

    private static void sendText(HttpExchange exchange, int status, String text)
            throws IOException {
        send(exchange, status, "text/plain; charset=utf-8",
                (text + "\n").getBytes(StandardCharsets.UTF_8));
    }

    private static void sendJson(HttpExchange exchange, int status, String json)
            throws IOException {
        send(exchange, status, "application/json", json.getBytes(StandardCharsets.UTF_8));
    }

    private static void send(HttpExchange exchange, int status, String type, byte[] content)
            throws IOException {
        Headers response = exchange.getResponseHeaders();
        response.set("Content-Type", type);
        response.set("Cache-Control", "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        exchange.sendResponseHeaders(status, content.length);
        try (OutputStream out = exchange.getResponseBody()) {
            out.write(content);
        }
    }

    /** Prints the line that scripts read to learn the port. */
    static void announce(PrintStream out, int port) {
        out.println("velmora-web: listening on http://127.0.0.1:" + port + "/");
        out.flush();
    }
}
