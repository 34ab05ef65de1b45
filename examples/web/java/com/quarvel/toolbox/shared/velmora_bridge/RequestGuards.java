package com.quarvel.toolbox.shared.velmora_bridge;

import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.SecureRandom;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import javax.servlet.http.HttpServletRequest;

/**
 * The guards that every route of the service and both push transports pass, in one place: the
 * page's site (Sec-Fetch-Site), the Host (a loopback name, against DNS rebinding, or an allowed
 * origin's host), the Origin (http:// plus the Host, or an allowed origin) and the run's access
 * token, 128 random bits made here, printed only in the line that names the address and compared
 * in constant time. A request refused by a guard gets 403 before any other work.
 *
 * <p>The guards stand in front of every route: {@link GuardedHandler} applies the site, Host and
 * Origin guards to every request before a host's handler (this service's or a host's own) sees
 * it, and each transport applies them again where it takes a client (the socket's upgrade, the
 * event stream's response), so that a transport mounted in a handler that forgot them still
 * refuses a page of another site.
 *
 * <p>Immutable once made; every method may be called from any thread.
 */
final class RequestGuards {
    private static final String TOKEN_HINT = "a token is required: open the address with #token= "
            + "that the service printed on its standard output when it started";

    private final byte[] token;
    private final String tokenText;
    /** Lower-case origins, besides http:// plus the Host, whose pages may post (a reverse proxy). */
    private final Set<String> allowedOrigins;
    /** Lower-case host names of the allowed origins, accepted in Host too. */
    private final Set<String> allowedHosts;

    RequestGuards(Set<String> allowedOrigins) {
        byte[] random = new byte[16];
        new SecureRandom().nextBytes(random);
        StringBuilder hex = new StringBuilder();
        for (byte b : random) {
            hex.append(String.format("%02x", b & 0xff));
        }
        this.tokenText = hex.toString();
        this.token = tokenText.getBytes(StandardCharsets.US_ASCII);
        this.allowedOrigins = allowedOrigins;
        Set<String> hosts = new HashSet<>();
        for (String origin : allowedOrigins) {
            int scheme = origin.indexOf("://");
            if (scheme > 0) {
                hosts.add(origin.substring(scheme + 3));
            }
        }
        this.allowedHosts = hosts;
    }

    /** The token, for the one line that announces the address; never to be logged. */
    String tokenText() {
        return tokenText;
    }

    /**
     * Refuses a request that a page of another site (another port of 127.0.0.1 too) makes, as the
     * browser says, one whose Host is neither a loopback name nor an allowed host, and one whose
     * Origin is present and neither http:// plus the Host nor an allowed origin.
     */
    void checkSite(HttpServletRequest request) throws Refusal {
        String fetchSite = request.getHeader("Sec-Fetch-Site");
        if (fetchSite != null && (fetchSite.equalsIgnoreCase("same-site")
                || fetchSite.equalsIgnoreCase("cross-site"))) {
            throw new Refusal(403, "requests from other sites are refused");
        }
        String host = request.getHeader("Host");
        if (!isLoopbackHost(host) && (host == null
                || !allowedHosts.contains(host.toLowerCase(Locale.ROOT)))) {
            throw new Refusal(403, "the Host must name a loopback address");
        }
        String origin = request.getHeader("Origin");
        if (origin != null && !origin.equalsIgnoreCase("http://" + host)
                && !allowedOrigins.contains(origin.toLowerCase(Locale.ROOT))) {
            throw new Refusal(403, "the Origin does not match the Host");
        }
    }

    /**
     * Refuses a request that does not carry the run's token: as "Authorization: Bearer T", or,
     * where the query may give it (the event stream, which EventSource cannot give a header), as
     * token=T.
     */
    void checkToken(HttpServletRequest request, Map<String, List<String>> query)
            throws Refusal {
        String given = null;
        String authorization = request.getHeader("Authorization");
        if (authorization != null && authorization.regionMatches(true, 0, "Bearer ", 0, 7)) {
            given = authorization.substring(7).trim();
        } else if (query.containsKey("token")) {
            given = query.get("token").get(0);
        }
        if (!isToken(given)) {
            throw new Refusal(403, TOKEN_HINT);
        }
    }

    /** Whether the given text is the run's token (a socket's hello gives it), in constant time. */
    boolean isToken(String given) {
        return given != null
                && MessageDigest.isEqual(given.getBytes(StandardCharsets.UTF_8), token);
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
}
