package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.function.Consumer;

/**
 * The channels native code subscribed: what a web client posts on one of them goes to native code
 * instead of the other clients, and every client is told the list (its "native" member) as it
 * changes. The list is handed, as the members of one JSON object, to whoever listens (the push
 * streams, which tell every open client) in the order of the changes.
 *
 * <p>Every method may be called from any thread. A listener is called with this object's lock
 * held, so changes reach it one at a time and in order; it must not call back into this object
 * but through {@link #json()}, which takes no lock.
 */
final class NativeChannels {
    private final Set<String> names = new TreeSet<>();
    private final CopyOnWriteArrayList<Consumer<Json.Members>> listeners =
            new CopyOnWriteArrayList<>();
    // Replaced under this object's lock, read without it.
    private volatile Json.Members list = listOf(names);

    /** Notes that native code subscribed the channel or left it; a change goes to the listeners. */
    void set(String channel, boolean subscribed) {
        synchronized (this) {
            boolean changed = subscribed ? names.add(channel) : names.remove(channel);
            if (!changed) {
                return;
            }
            Json.Members now = listOf(names);
            list = now;
            for (Consumer<Json.Members> listener : listeners) {
                listener.accept(now);
            }
        }
    }

    synchronized boolean contains(String channel) {
        return names.contains(channel);
    }

    /** The list as the members of one object, {"native":[...]}; read-only. Takes no lock. */
    Json.Members json() {
        return list;
    }

    /** Calls the listener with the list after each change from now on. */
    void onChange(Consumer<Json.Members> listener) {
        listeners.add(listener);
    }

    private static Json.Members listOf(Set<String> names) {
        return new Json.Members().texts("native", names);
    }
}
