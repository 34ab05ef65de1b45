package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;

/**
 * One published message as the push streams keep it: a global id and the members of its JSON
 * envelope, encoded once and shared by every client that gets it. Each transport frames the same
 * members in an envelope of its own: the event stream as a "data:" line after an "id:" line, the
 * socket as one object with the id as its first member.
 */
final class WebEvent {
    final long id;
    final String channel;
    /** The envelope's members, "channel":...,"type":...,"message":..., in UTF-8, without braces. */
    final byte[] members;
    /** The bytes the event costs the heap, as the memory budget counts them. */
    final long cost;

    /** What an event costs beyond its members: the event object, the array's header, a reference. */
    static final int OVERHEAD_BYTES = 64;

    private static final byte[] DATA_OPEN = "data: {".getBytes(StandardCharsets.US_ASCII);
    private static final byte[] DATA_CLOSE = "}\n\n".getBytes(StandardCharsets.US_ASCII);

    private WebEvent(long id, String channel, byte[] members) {
        this.id = id;
        this.channel = channel;
        this.members = members;
        this.cost = members.length + OVERHEAD_BYTES;
    }

    /**
     * The members of a message's envelope: the channel, the content type and the message, which
     * stays a JSON value when the type says application/json and the text is one (else it is a
     * string). They never hold CR or LF and are valid UTF-8.
     */
    static byte[] envelope(String channel, String message, String type) {
        StringBuilder out = new StringBuilder(message.length() + channel.length() + 64);
        new Json.Members().text("channel", channel).text("type", type).appendTo(out);
        out.append(",\"message\":");
        if (type.regionMatches(true, 0, "application/json", 0, 16) && Json.isValue(message)) {
            Json.appendValueOnOneLine(out, message);
        } else {
            Json.quote(out, message);
        }
        return out.toString().getBytes(StandardCharsets.UTF_8);
    }

    static WebEvent withId(long id, String channel, byte[] members) {
        return new WebEvent(id, channel, members);
    }

    /**
     * Writes the event as the event stream gives it: "id: N\n" and the envelope's "data:" line,
     * "data: {...}\n\n". The buffer holds the id line (32 bytes suffice).
     */
    void writeEventStream(OutputStream out, byte[] idLine) throws IOException {
        int length = writeIdLine(idLine);
        out.write(idLine, 0, length);
        out.write(DATA_OPEN);
        out.write(members);
        out.write(DATA_CLOSE);
    }

    /**
     * Appends the event as a WebSocket stream gives it: the envelope's JSON object with the id as
     * its first member, {"id":N,"channel":...}, on one line and without the line's end.
     */
    void appendSocketLine(ByteArrayOutputStream out) {
        byte[] head = ("{\"id\":" + id + ",").getBytes(StandardCharsets.US_ASCII);
        out.write(head, 0, head.length);
        out.write(members, 0, members.length);
        out.write('}');
    }

    /** Writes "id: N\n" into the buffer (32 bytes suffice) and gives its length. */
    private int writeIdLine(byte[] buffer) {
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
