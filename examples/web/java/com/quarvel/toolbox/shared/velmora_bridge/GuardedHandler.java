package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import javax.servlet.ServletException;
import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;
import org.eclipse.jetty.server.Request;
import org.eclipse.jetty.server.handler.HandlerWrapper;

/**
 * The guards in front of a handler: every request, a WebSocket's upgrade included, passes the
 * {@link RequestGuards}' site, Host and Origin checks before the wrapped handler sees it. A request
 * they refuse gets its 403 as one line of text, written without a thread waiting for the client,
 * and its connection ends with it, so that a page of another site never reaches a route. A host
 * puts its own handler inside one, as this service puts its routes.
 *
 * <p>Its answers carry the service's headers (no referrer, no sniffing, no caching), which the
 * routes' answers carry too.
 */
final class GuardedHandler extends HandlerWrapper {
    private final RequestGuards guards;

    GuardedHandler(RequestGuards guards) {
        this.guards = guards;
    }

    @Override
    public void handle(String target, Request base, HttpServletRequest request,
            HttpServletResponse response) throws IOException, ServletException {
        setAnswerHeaders(response);
        try {
            guards.checkSite(request);
        } catch (Refusal refusal) {
            base.setHandled(true);
            // No token has been shown: the refusal is all the client gets (see WebServer).
            response.setHeader("Connection", "close");
            AnswerWriter.send(request, response, refusal.status, "text/plain; charset=utf-8",
                    (refusal.getMessage() + "\n").getBytes(StandardCharsets.UTF_8));
            return;
        }
        super.handle(target, base, request, response);
    }

    /** The headers every answer of the service has. */
    static void setAnswerHeaders(HttpServletResponse response) {
        response.setHeader("Referrer-Policy", "no-referrer");
        response.setHeader("X-Content-Type-Options", "nosniff");
        response.setHeader("Cache-Control", "no-store");
    }
}
