package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.Set;
import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;
import org.eclipse.jetty.server.Handler;
import org.eclipse.jetty.server.Request;
import org.eclipse.jetty.server.Server;
import org.eclipse.jetty.server.ServerConnector;
import org.eclipse.jetty.server.handler.AbstractHandler;
import org.eclipse.jetty.util.thread.QueuedThreadPool;

/**
 * The socket transport mounted as a host would mount it, in a Jetty server and a handler of the
 * host's own, without this service's routes: an upgrade from a page of another site (a foreign
 * Origin, a Host that is not a loopback name, Sec-Fetch-Site cross-site) is still refused, whether
 * the host's handler upgrades through the transport's accept(), straight through Jetty's factory,
 * or sits inside a GuardedHandler; the same upgrade from the page's own origin opens. A plain main
 * that prints each case and exits with 1 when one failed.
 */
final class MountedSocketTest {
    private static int failures;

    /** How the host's handler upgrades a request. */
    private enum Mount {
        ACCEPT, FACTORY, GUARDED
    }

    public static void main(String[] args) throws Exception {
        for (Mount mount : Mount.values()) {
            Server server = start(mount);
            try {
                int port = ((ServerConnector) server.getConnectors()[0]).getLocalPort();
                String own = "127.0.0.1:" + port;
                expect(mount, "the page's own origin", port, own, "http://" + own, null, 101);
                expect(mount, "no Origin", port, own, null, null, 101);
                expect(mount, "a foreign Origin", port, own, "http://evil.example", null, 403);
                expect(mount, "another port's Origin", port, own, "http://127.0.0.1:1", null, 403);
                expect(mount, "a Host that is not loopback", port, "evil.example:" + port, null,
                        null, 403);
                expect(mount, "Sec-Fetch-Site cross-site", port, own, null, "cross-site", 403);
            } finally {
                server.stop();
            }
        }
        System.exit(failures == 0 ? 0 : 1);
    }

    private static Server start(Mount mount) throws Exception {
        QueuedThreadPool pool = new QueuedThreadPool(16, 2);
        pool.setDaemon(true);
        Server server = new Server(pool);
        ServerConnector connector = new ServerConnector(server);
        connector.setHost("127.0.0.1");
        connector.setPort(0);
        server.addConnector(connector);
        RequestGuards guards = new RequestGuards(Set.of());
        EventHub<WebClient> hub = new EventHub<>();
        PushStreams streams = new PushStreams(hub, () -> new Json.Members().texts("native",
                Set.of()));
        WebSocketStream.Endpoints sockets = new WebSocketStream.Endpoints(streams, guards,
                fields -> new Json.Members(), pool, connector.getByteBufferPool(),
                connector.getScheduler(), 10_000);
        server.addBean(sockets.factory());
        Handler own = new AbstractHandler() {
            @Override
            public void handle(String target, Request base, HttpServletRequest request,
                    HttpServletResponse response) throws IOException {
                base.setHandled(true);
                if (mount == Mount.FACTORY) {
                    sockets.factory().acceptWebSocket(request, response);
                    return;
                }
                try {
                    sockets.accept(request, response);
                } catch (Refusal refusal) {
                    response.sendError(refusal.status, refusal.getMessage());
                }
            }
        };
        if (mount == Mount.GUARDED) {
            GuardedHandler guarded = new GuardedHandler(guards);
            guarded.setHandler(own);
            server.setHandler(guarded);
        } else {
            server.setHandler(own);
        }
        server.start();
        return server;
    }

    // Sends an upgrade with the headers given (null: left out) and checks the status it gets.
    private static void expect(Mount mount, String name, int port, String host, String origin,
            String fetchSite, int status) throws IOException {
        StringBuilder request = new StringBuilder("GET /ws HTTP/1.1\r\nHost: ").append(host)
                .append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n")
                .append("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
                .append("Sec-WebSocket-Version: 13\r\n");
        if (origin != null) {
            request.append("Origin: ").append(origin).append("\r\n");
        }
        if (fetchSite != null) {
            request.append("Sec-Fetch-Site: ").append(fetchSite).append("\r\n");
        }
        request.append("\r\n");
        String line;
        try (Socket socket = new Socket("127.0.0.1", port)) {
            socket.setSoTimeout(5_000);
            OutputStream out = socket.getOutputStream();
            out.write(request.toString().getBytes(StandardCharsets.US_ASCII));
            out.flush();
            line = statusLine(socket.getInputStream());
        }
        boolean ok = line.startsWith("HTTP/1.1 " + status + " ");
        if (!ok) {
            ++failures;
        }
        System.out.println((ok ? "ok   " : "FAIL ") + mount.name().toLowerCase() + ": " + name
                + ": " + line + (ok ? "" : " (expected " + status + ")"));
    }

    private static String statusLine(InputStream in) throws IOException {
        StringBuilder line = new StringBuilder();
        for (int c = in.read(); c >= 0 && c != '\r' && c != '\n'; c = in.read()) {
            line.append((char) c);
        }
        return line.toString();
    }
}
