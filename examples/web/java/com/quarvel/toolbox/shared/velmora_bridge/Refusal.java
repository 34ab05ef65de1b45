package com.quarvel.toolbox.shared.velmora_bridge;

/**
 * A request that gets an answer of the given status and text, and nothing else: thrown by the
 * guards, the routes and what publishes for a client, and answered where the request is served
 * (as one line of text over HTTP, as a "refused" control over a socket).
 */
final class Refusal extends Exception {
    private static final long serialVersionUID = 1L;
    final int status;

    Refusal(int status, String text) {
        super(text, null, false, false);
        this.status = status;
    }
}
