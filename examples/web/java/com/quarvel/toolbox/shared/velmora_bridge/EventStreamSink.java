package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;

/**
 * The event-stream transport (/events, Server-Sent Events): frames a client's batches from the
 * stored events as "id:"/"data:" lines, controls and the dropped count as named events, and a
 * batch with nothing in it as a heartbeat comment. The WebSocket transport is WebSocketStream.
 */
final class EventStreamSink {
    private static final byte[] HEARTBEAT = ": heartbeat\n\n".getBytes(StandardCharsets.US_ASCII);

    private EventStreamSink() {}

    /** The sink of one response's stream: events with id lines, heartbeats as comments. */
    static WebClient.Sink of(OutputStream body) {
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
