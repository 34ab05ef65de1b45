package com.quarvel.toolbox.shared.velmora_bridge;

import java.nio.charset.StandardCharsets;

/**
 * One published message as the push streams send it: a global id and the "data:" line of its JSON
 * envelope, encoded once and shared by every client that gets it.
 */
final class WebEvent {
    final long id;
    final String channel;
    /** "data: {envelope}\n\n" in UTF-8. */
    final byte[] body;
    /** The bytes the event costs the heap, as the memory budget counts them. */
    final long cost;

    /** What an event costs beyond its body: the event object, the array's header, a reference. */
    static final int OVERHEAD_BYTES = 64;

    private WebEvent(long id, String channel, byte[] body) {
        this.id = id;
        this.channel = channel;
        this.body = body;
        this.cost = body.length + OVERHEAD_BYTES;
    }

    /**
     * The "data:" line of a message: a JSON object with the channel, the content type and the
     * message, which stays a JSON value when the type says application/json and the text is one
     * (else it is a string). The line never holds CR or LF and is valid UTF-8.
     */
    static byte[] envelope(String channel, String message, String type) {
        StringBuilder out = new StringBuilder(message.length() + channel.length() + 64);
        out.append("data: {\"channel\":");
        Json.quote(out, channel);
        out.append(",\"type\":");
        Json.quote(out, type);
        out.append(",\"message\":");
        if (type.regionMatches(true, 0, "application/json", 0, 16) && Json.isValue(message)) {
            Json.appendValueOnOneLine(out, message);
        } else {
            Json.quote(out, message);
        }
        out.append("}\n\n");
        return out.toString().getBytes(StandardCharsets.UTF_8);
    }

    static WebEvent withId(long id, String channel, byte[] body) {
        return new WebEvent(id, channel, body);
    }

    /**
     * Appends the event as a WebSocket stream gives it: the envelope's JSON object with the id as
     * its first member, {"id":N,"channel":...}, on one line and without the line's end.
     */
    void appendSocketLine(java.io.ByteArrayOutputStream out) {
        byte[] head = ("{\"id\":" + id + ",").getBytes(StandardCharsets.US_ASCII);
        out.write(head, 0, head.length);
        // The body is "data: {" + members + "}\n\n": the members and the closing brace.
        out.write(body, DATA_PREFIX, body.length - DATA_PREFIX - 2);
    }

    /** The bytes of "data: {" before an envelope's members. */
    private static final int DATA_PREFIX = 7;

    /** Writes "id: N\n" into the buffer (32 bytes suffice) and gives its length. */
    int writeIdLine(byte[] buffer) {
        int length = 0;
        buffer[length++] = 'i';
        buffer[length++] = 'd';
        buffer[length++] = ':';
        buffer[length++] = ' ';
        String digits = Long.toString(id);
        for (int i = 0; i < digits.length(); ++i) {
            buffer[length++] = (byte) digits.charAt(i);
        }
        buffer[length++] = '\n';
        return length;
    }
}
