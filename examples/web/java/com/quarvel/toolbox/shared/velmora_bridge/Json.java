package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The little JSON the web service needs: quoting text into a JSON string, writing the members of
 * an object in order ({@link Members}), checking that a text is one JSON value, and reading the
 * flat object that a web client posts. Parsed objects map names to String, Double, Boolean, null,
 * Map or List (of the same kinds).
 */
final class Json {
    /**
     * The members of a JSON object, in the order they were put, each value written as it is put.
     * A transport writes them inside an object of its own framing ({@link #appendTo}) or as an
     * object ({@link #object}), so that nothing is ever cut out of a written object. Not safe for
     * use by several threads while being filled; read-only afterwards.
     */
    static final class Members {
        private final StringBuilder written = new StringBuilder();

        Members number(String name, long value) {
            return raw(name, Long.toString(value));
        }

        Members bool(String name, boolean value) {
            return raw(name, value ? "true" : "false");
        }

        Members text(String name, String value) {
            name(name);
            quote(written, value);
            return this;
        }

        Members texts(String name, Iterable<String> values) {
            name(name);
            written.append('[');
            boolean first = true;
            for (String value : values) {
                if (!first) {
                    written.append(',');
                }
                first = false;
                quote(written, value);
            }
            written.append(']');
            return this;
        }

        /** A member whose value is already JSON (a number or null the caller wrote). */
        Members raw(String name, String json) {
            name(name);
            written.append(json);
            return this;
        }

        /** Puts every member of the other after these. */
        Members all(Members other) {
            if (other.written.length() > 0) {
                if (written.length() > 0) {
                    written.append(',');
                }
                written.append(other.written);
            }
            return this;
        }

        boolean isEmpty() {
            return written.length() == 0;
        }

        /** The characters written so far, for what they cost the heap. */
        int length() {
            return written.length();
        }

        /** Appends the members, separated by commas, without braces. */
        void appendTo(StringBuilder out) {
            out.append(written);
        }

        /** The members as one object. */
        String object() {
            return "{" + written + "}";
        }

        private void name(String name) {
            if (written.length() > 0) {
                written.append(',');
            }
            quote(written, name);
            written.append(':');
        }
    }

    /** Thrown for text that is not JSON. */
    static final class ParseException extends Exception {
        private static final long serialVersionUID = 1L;

        ParseException(String message, int position) {
            super(message + " at offset " + position);
        }
    }

    private static final int MAX_DEPTH = 64;

    private final String text;
    private int position;

    private Json(String text) {
        this.text = text;
    }

    /**
     * Appends the text as a JSON string. Control characters are escaped; an unpaired surrogate
     * becomes U+FFFD, so the result always encodes to valid UTF-8.
     */
    static void quote(StringBuilder out, String value) {
        out.append('"');
        final int length = value.length();
        for (int i = 0; i < length; ++i) {
            final char c = value.charAt(i);
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    if (c < 0x20 || c == 0x2028 || c == 0x2029) {
                        out.append(String.format("\\u%04x", (int) c));
                    } else {
                        i = appendCharacter(out, value, i);
                    }
            }
        }
        out.append('"');
    }

    /**
     * Appends a text that is known to be one JSON value, on one line: the only line breaks valid
     * JSON can hold are whitespace between tokens, and they become spaces. Unpaired surrogates
     * inside it become U+FFFD.
     */
    static void appendValueOnOneLine(StringBuilder out, String json) {
        final int length = json.length();
        for (int i = 0; i < length; ++i) {
            final char c = json.charAt(i);
            if (c == '\n' || c == '\r') {
                out.append(' ');
            } else {
                i = appendCharacter(out, json, i);
            }
        }
    }

    /**
     * Appends the character at index i, a whole surrogate pair when one starts there, and U+FFFD
     * for an unpaired surrogate; gives the index of the last unit it used.
     */
    private static int appendCharacter(StringBuilder out, String text, int i) {
        final char c = text.charAt(i);
        if (!Character.isSurrogate(c)) {
            out.append(c);
            return i;
        }
        if (Character.isHighSurrogate(c) && i + 1 < text.length()
                && Character.isLowSurrogate(text.charAt(i + 1))) {
            out.append(c).append(text.charAt(i + 1));
            return i + 1;
        }
        out.append('\uFFFD');
        return i;
    }

    /** Whether the whole text is exactly one JSON value, with whitespace around it allowed. */
    static boolean isValue(String text) {
        try {
            Json parser = new Json(text);
            parser.skipWhitespace();
            parser.value(0);
            parser.skipWhitespace();
            return parser.position == text.length();
        } catch (ParseException e) {
            return false;
        }
    }

    /** Reads a text that must be one JSON object; its members in order. */
    static Map<String, Object> parseObject(String text) throws ParseException {
        Json parser = new Json(text);
        parser.skipWhitespace();
        if (parser.peek() != '{') {
            throw new ParseException("expected an object", parser.position);
        }
        Object value = parser.value(0);
        parser.skipWhitespace();
        if (parser.position != text.length()) {
            throw new ParseException("text after the object", parser.position);
        }
        @SuppressWarnings("unchecked")
        Map<String, Object> object = (Map<String, Object>) value;
        return object;
    }

    private int peek() {
        return position < text.length() ? text.charAt(position) : -1;
    }

    private void skipWhitespace() {
        while (position < text.length()) {
            char c = text.charAt(position);
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                break;
            }
            ++position;
        }
    }

    private void expect(char c) throws ParseException {
        if (peek() != c) {
            throw new ParseException("expected '" + c + "'", position);
        }
        ++position;
    }

    private Object value(int depth) throws ParseException {
        if (depth > MAX_DEPTH) {
            throw new ParseException("nested too deeply", position);
        }
        switch (peek()) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"':
                return string();
            case 't':
                literal("true");
                return Boolean.TRUE;
            case 'f':
                literal("false");
                return Boolean.FALSE;
            case 'n':
                literal("null");
                return null;
            default:
                return number();
        }
    }

    private Map<String, Object> object(int depth) throws ParseException {
        expect('{');
        Map<String, Object> members = new LinkedHashMap<>();
        skipWhitespace();
        if (peek() == '}') {
            ++position;
            return members;
        }
        while (true) {
            skipWhitespace();
            if (peek() != '"') {
                throw new ParseException("expected a member name", position);
            }
            String name = string();
            skipWhitespace();
            expect(':');
            skipWhitespace();
            members.put(name, value(depth + 1));
            skipWhitespace();
            if (peek() == ',') {
                ++position;
            } else {
                expect('}');
                return members;
            }
        }
    }

    private List<Object> array(int depth) throws ParseException {
        expect('[');
        List<Object> values = new ArrayList<>();
        skipWhitespace();
        if (peek() == ']') {
            ++position;
            return values;
        }
        while (true) {
            skipWhitespace();
            values.add(value(depth + 1));
            skipWhitespace();
            if (peek() == ',') {
                ++position;
            } else {
                expect(']');
                return values;
            }
        }
    }

    private void literal(String word) throws ParseException {
        if (!text.startsWith(word, position)) {
            throw new ParseException("expected " + word, position);
        }
        position += word.length();
    }

    private String string() throws ParseException {
        expect('"');
        StringBuilder out = new StringBuilder();
        while (true) {
            if (position >= text.length()) {
                throw new ParseException("unterminated string", position);
            }
            char c = text.charAt(position++);
            if (c == '"') {
                return out.toString();
            }
            if (c < 0x20) {
                throw new ParseException("control character in a string", position - 1);
            }
            if (c != '\\') {
                out.append(c);
                continue;
            }
            if (position >= text.length()) {
                throw new ParseException("unterminated escape", position);
            }
            char e = text.charAt(position++);
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out.append(e);
                    break;
                case 'b':
                    out.append('\b');
                    break;
                case 'f':
                    out.append('\f');
                    break;
                case 'n':
                    out.append('\n');
                    break;
                case 'r':
                    out.append('\r');
                    break;
                case 't':
                    out.append('\t');
                    break;
                case 'u':
                    if (position + 4 > text.length()) {
                        throw new ParseException("short \\u escape", position);
                    }
                    int unit = 0;
                    for (int i = 0; i < 4; ++i) {
                        int digit = Character.digit(text.charAt(position++), 16);
                        if (digit < 0) {
                            throw new ParseException("bad \\u escape", position - 1);
                        }
                        unit = unit * 16 + digit;
                    }
                    out.append((char) unit);
                    break;
                default:
                    throw new ParseException("unknown escape", position - 1);
            }
        }
    }

    private Double number() throws ParseException {
        final int start = position;
        if (peek() == '-') {
            ++position;
        }
        if (peek() == '0') {
            ++position;
        } else if (isDigit(peek())) {
            while (isDigit(peek())) {
                ++position;
            }
        } else {
            throw new ParseException("expected a value", start);
        }
        if (peek() == '.') {
            ++position;
            if (!isDigit(peek())) {
                throw new ParseException("expected a digit", position);
            }
            while (isDigit(peek())) {
                ++position;
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            ++position;
            if (peek() == '+' || peek() == '-') {
                ++position;
            }
            if (!isDigit(peek())) {
                throw new ParseException("expected a digit", position);
            }
            while (isDigit(peek())) {
                ++position;
            }
        }
        return Double.valueOf(text.substring(start, position));
    }

    private static boolean isDigit(int c) {
        return c >= '0' && c <= '9';
    }
}
