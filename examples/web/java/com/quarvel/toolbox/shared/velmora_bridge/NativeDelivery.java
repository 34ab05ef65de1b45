package com.quarvel.toolbox.shared.velmora_bridge;

/**
 * Where the messages that web clients post on a channel that native code subscribed go: the web
 * server hands them on through this, and only the service class that owns the native method
 * implements it, so that no other class touches native code.
 */
interface NativeDelivery {
    /**
     * Hands the message to native code on the caller's thread (a request's), and returns when
     * native code has taken it; false when native code has not registered its delivery method yet.
     */
    boolean deliver(String channel, String message, String type);
}
