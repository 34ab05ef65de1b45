package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;

/**
 * The event-stream transport (GET /events, Server-Sent Events): takes a client whose request
 * passes the guards and carries the token (in its query, which EventSource cannot give a header),
 * admits it with the channels and label of its query and, after a Last-Event-ID, what the hub
 * still holds; then writes its batches as "id:"/"data:" lines from the stored events, controls and
 * the dropped count as named events, and a batch with nothing in it as a heartbeat comment, on the
 * request's thread until the client goes, and releases it. The WebSocket transport is
 * WebSocketStream.
 */
final class EventStream {
    private static final byte[] HEARTBEAT = ": heartbeat\n\n".getBytes(StandardCharsets.US_ASCII);

    private final PushStreams streams;
    private final RequestGuards guards;

    EventStream(PushStreams streams, RequestGuards guards) {
        this.streams = streams;
        this.guards = guards;
    }

    /**
     * Serves one stream on the calling (request) thread until it ends. The query holds the values
     * of each name ("channel", repeated, to follow only those; "label"; "token"). A request that
     * fails a guard is refused before anything else; one that finds no room gets 503 with the
     * delay to wait.
     */
    void serve(HttpServletRequest request, HttpServletResponse response,
            Map<String, List<String>> query) throws IOException, Refusal {
        guards.checkSite(request);
        guards.checkToken(request, query);
        Set<String> channels =
                query.containsKey("channel") ? new HashSet<>(query.get("channel")) : null;
        String label = query.containsKey("label") ? query.get("label").get(0) : "";
        long lastEventId = -1;
        String lastHeader = request.getHeader("Last-Event-ID");
        if (lastHeader != null) {
            try {
                lastEventId = Long.parseLong(lastHeader.trim());
            } catch (NumberFormatException e) {
                // A client that sends no valid id starts with the live stream.
            }
        }

        WebClient client = streams.admit(label, channels, lastEventId, "sse");
        if (client == null || client.exceeded() != null) {
            // The event stream's channels come in its query, within the header's bound, so only
            // the total that all clients share can leave no room for them.
            if (client != null) {
                streams.release(client);
            }
            response.setHeader("Retry-After",
                    String.valueOf(PushStreams.RETRY_AFTER_MILLIS / 1000));
            AnswerWriter.send(request, response, 503, "text/plain; charset=utf-8",
                    ((client == null ? PushStreams.Busy.NO_SLOT : PushStreams.Busy.ALL_HELD).text
                            + "\n").getBytes(StandardCharsets.UTF_8));
            return;
        }
        try {
            response.setStatus(200);
            response.setContentType("text/event-stream; charset=utf-8");
            OutputStream body = response.getOutputStream();
            body.write("retry: 1000\n\n".getBytes(StandardCharsets.US_ASCII));
            body.flush();
            client.stream(sinkOf(body), WebClient.HEARTBEAT_MILLIS);
        } finally {
            streams.release(client);
        }
    }

    /** The sink of one response's stream: events with id lines, heartbeats as comments. */
    static WebClient.Sink sinkOf(OutputStream body) {
        OutputStream out = new BufferedOutputStream(body, 32 * 1024);
        byte[] idLine = new byte[32];
        return (controls, dropped, events) -> {
            for (WebClient.Control control : controls) {
                writeNamed(out, control.name, control.fields);
            }
            if (dropped > 0) {
                writeNamed(out, "dropped", new Json.Members().number("count", dropped));
            }
            if (events.isEmpty() && controls.isEmpty() && dropped == 0) {
                out.write(HEARTBEAT);
            }
            for (WebEvent event : events) {
                event.writeEventStream(out, idLine);
            }
            out.flush();
        };
    }

    // An event of the stream with a name and no id: "event: NAME\ndata: {...}\n\n".
    private static void writeNamed(OutputStream out, String name, Json.Members fields)
            throws IOException {
        out.write(("event: " + name + "\ndata: " + fields.object() + "\n\n")
                .getBytes(StandardCharsets.UTF_8));
    }
}
