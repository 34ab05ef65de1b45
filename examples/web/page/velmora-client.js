// The client of the example web service for pages: one ES module, no build step, served by the
// service at /velmora-client.js and installed with the example (examples/web/velmora-client.js).
//
// It keeps one WebSocket to the service's /ws, gives the run's token as its first message,
// follows all channels or a list that may change at run time, publishes over the same socket, and
// tells its listeners about messages, drops and the connection's state. It reconnects with
// backoff and resumes after the last id it got (the service replays what it still holds and
// reports the rest as dropped); when the service refuses it for want of a slot (a close with
// 1013, or a 503 to a plain request of /ws), it waits the delay the service gave. The service
// sends a heartbeat every second on an idle socket, so a socket silent for longer than
// `stallAfterMs` shows as stalled, and one silent for `reconnectAfterMs` is replaced.
//
//   import { connect, takeToken } from '/velmora-client.js';
//   const client = connect({ token: takeToken(), channels: ['figures'] });
//   client.on('message', ({ id, channel, type, message }) => { ... });
//   client.on('dropped', (count) => { ... });
//   client.on('state', (state, detail) => { ... }); // connecting, open, stalled, closed, refused
//   client.follow(['text/narrow']);
//   const answer = await client.publish('native/echo', 'hello'); // {native, id}
//   client.close();
//
// States: "connecting" (opening, or waiting `detail.retryInMs` before the next attempt), "open",
// "stalled" (open, but nothing came for `stallAfterMs`), "refused" (the service has no room,
// `detail.reason` says why in its words; the next attempt comes after `detail.retryInMs`, the
// service's delay) and "closed" (for good:
// close() was called, or the service refused the token, `detail.reason` says so).

export const STATES = Object.freeze(['connecting', 'open', 'stalled', 'closed', 'refused']);

// The WebSocket close codes the service uses: policy violation (a wrong or late token) and try
// again later (no slot free; the reason is JSON with retryAfterMs).
const CLOSE_POLICY = 1008;
const CLOSE_TRY_AGAIN = 1013;

/** A publish the service refused (status as an HTTP status) or that could not be sent (0). */
export class VelmoraError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'VelmoraError';
    this.status = status;
  }
}

/**
 * The token the service printed: taken from the address's fragment (#token=T), which is then
 * removed from the address bar, and kept in localStorage for the next visit of this origin.
 */
export function takeToken(storageKey = 'velmora-token') {
  const fragment = new URLSearchParams(location.hash.slice(1));
  const given = fragment.get('token');
  if (given) {
    try {
      localStorage.setItem(storageKey, given);
    } catch (e) {
      // Storage refused (a private window's policy): the token lasts as long as the page.
    }
    history.replaceState(null, '', location.pathname + location.search);
    return given;
  }
  try {
    return localStorage.getItem(storageKey) || '';
  } catch (e) {
    return '';
  }
}

/** Makes a client with the given options (see VelmoraClient) and starts connecting. */
export function connect(options) {
  const client = new VelmoraClient(options);
  client.start();
  return client;
}

export class VelmoraClient {
  /**
   * token: the run's access token (required). url: the socket's address (default /ws of this
   * page's origin). channels: the channels to follow, or null (the default) for every one.
   * label: a name for the service's statistics. stallAfterMs, reconnectAfterMs: silence after
   * which the socket shows as stalled, and is replaced. backoffMs: [first, longest] wait between
   * attempts, doubled after each failure.
   */
  constructor({ token, url, channels = null, label = 'page', stallAfterMs = 3500,
    reconnectAfterMs = 20000, backoffMs = [250, 10000] } = {}) {
    if (!token) throw new VelmoraError('a token is required', 0);
    this.token = token;
    this.url = url || `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
    this.channels = channels === null ? null : new Set(channels);
    this.label = label;
    this.stallAfterMs = stallAfterMs;
    this.reconnectAfterMs = reconnectAfterMs;
    this.backoffMs = backoffMs;
    /** The current state, one of STATES. */
    this.state = 'connecting';
    /** The id of the last message received; a reconnect resumes after it. */
    this.lastId = null;
    /** The service's number for this client, from its hello. */
    this.clientId = null;
    /** The channels that native code subscribed, which pages publish to. */
    this.nativeChannels = [];
    this.listeners = new Map();
    this.pending = new Map(); // ref -> {resolve, reject}
    this.nextRef = 1;
    this.failures = 0;
    this.socket = null;
    this.greeted = false;
    this.lastFrameAt = 0;
    this.retryTimer = null;
    this.watchTimer = null;
  }

  /**
   * Calls fn for each event of the name: 'message' (envelope {id, channel, type, message}),
   * 'dropped' (count), 'state' (state, detail), 'channels' (native channel names), 'hello'
   * ({client, lastEventId}). Gives a function that removes the listener.
   */
  on(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name).add(fn);
    return () => this.listeners.get(name).delete(fn);
  }

  emit(name, ...args) {
    for (const fn of this.listeners.get(name) || []) {
      try {
        fn(...args);
      } catch (e) {
        // A listener's fault is the page's own; the stream goes on.
        setTimeout(() => { throw e; });
      }
    }
  }

  setState(state, detail = {}) {
    if (state === this.state && state !== 'connecting' && state !== 'refused') return;
    this.state = state;
    this.emit('state', state, detail);
  }

  /** Opens the socket (start() is called by connect()). */
  start() {
    if (this.state === 'closed') return;
    this.retryTimer = null;
    this.greeted = false;
    this.setState('connecting', {});
    let socket;
    try {
      socket = new WebSocket(this.url);
    } catch (e) {
      this.retry(this.backoff());
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      const hello = { op: 'hello', token: this.token, label: this.label };
      if (this.channels) hello.channels = [...this.channels];
      if (this.lastId !== null) hello.lastId = this.lastId;
      socket.send(JSON.stringify(hello));
    };
    socket.onmessage = (e) => this.received(e.data);
    socket.onclose = (e) => this.ended(socket, e.code, e.reason);
    this.lastFrameAt = Date.now();
    if (!this.watchTimer) this.watchTimer = setInterval(() => this.watch(), 250);
  }

  // Stalled after stallAfterMs of silence, replaced after reconnectAfterMs.
  watch() {
    if (!this.socket || !this.greeted) return;
    const silent = Date.now() - this.lastFrameAt;
    if (silent > this.reconnectAfterMs) {
      const socket = this.socket;
      socket.close();
      this.ended(socket, 1006, 'silent');
    } else if (silent > this.stallAfterMs && this.state === 'open') {
      this.setState('stalled', { silentMs: silent });
    }
  }

  received(data) {
    this.lastFrameAt = Date.now();
    if (this.state === 'stalled') this.setState('open', {});
    for (const line of String(data).split('\n')) {
      if (!line) continue;
      const item = JSON.parse(line);
      if (item.control === undefined) {
        this.lastId = item.id;
        this.emit('message', item);
        continue;
      }
      switch (item.control) {
        case 'hello':
          this.greeted = true;
          this.failures = 0;
          this.clientId = item.client;
          this.emit('hello', item);
          this.setState('open', {});
          break;
        case 'channels':
          this.nativeChannels = item.native;
          this.emit('channels', item.native);
          break;
        case 'dropped':
          this.emit('dropped', item.count);
          break;
        case 'published':
        case 'refused': {
          const waiting = this.pending.get(item.ref);
          if (!waiting) break;
          this.pending.delete(item.ref);
          if (item.control === 'published') waiting.resolve({ native: item.native, id: item.id });
          else waiting.reject(new VelmoraError(item.text, item.status));
          break;
        }
        default:
          // heartbeat, and controls of later versions.
          break;
      }
    }
  }

  backoff() {
    const [first, longest] = this.backoffMs;
    const wait = Math.min(longest, first * 2 ** this.failures);
    this.failures += 1;
    return Math.round(wait * (0.5 + Math.random() * 0.5));
  }

  retry(waitMs, state = 'connecting', detail = {}) {
    if (this.state === 'closed') return;
    this.setState(state, { ...detail, retryInMs: waitMs });
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => this.start(), waitMs);
  }

  // The socket closed: told to the waiting publishes, then a refusal's delay, the end for a
  // refused token, or a backoff.
  async ended(socket, code, reason) {
    if (socket !== this.socket) return;
    this.socket = null;
    socket.onclose = null;
    socket.onmessage = null;
    for (const waiting of this.pending.values()) {
      waiting.reject(new VelmoraError('the connection closed before the answer', 0));
    }
    this.pending.clear();
    if (this.state === 'closed') return;
    const wasGreeted = this.greeted;
    this.greeted = false;
    if (code === CLOSE_TRY_AGAIN) {
      let delay = 5000;
      let why = reason;
      try {
        const given = JSON.parse(reason);
        delay = Number(given.retryAfterMs) || delay;
        if (typeof given.why === 'string') why = given.why;
      } catch (e) {
        // A reason without a delay: the default.
      }
      this.refused(delay, why);
      return;
    }
    if (code === CLOSE_POLICY) {
      this.close({ reason: reason || 'the service refused the token' });
      return;
    }
    if (!wasGreeted) {
      // The socket did not open: a plain request of the same address says whether the slots
      // are full (503 with Retry-After) or the token is wrong (403).
      try {
        const response = await fetch(this.url.replace(/^ws/, 'http'),
          { headers: { Authorization: `Bearer ${this.token}` }, cache: 'no-store' });
        if (response.status === 503) {
          const seconds = Number(response.headers.get('Retry-After')) || 5;
          this.refused(seconds * 1000, (await response.text()).trim());
          return;
        }
        if (response.status === 403) {
          this.close({ reason: (await response.text()).trim() });
          return;
        }
      } catch (e) {
        // The service is not there at all: the backoff.
      }
    }
    this.retry(this.backoff());
  }

  // Waits at least the service's delay, and up to a tenth more, so that the pages it refused
  // do not all come back at once.
  refused(delayMs, why) {
    this.retry(Math.round(delayMs * (1 + Math.random() * 0.1)), 'refused', { reason: why });
  }

  /**
   * Publishes a message on a channel (to native code when it subscribed the channel). A message
   * that is not a string is sent as JSON. Resolves to {native, id} once the service took it;
   * rejects with a VelmoraError (status 0 when not connected or the socket closed first).
   */
  publish(channel, message, type) {
    const socket = this.socket;
    if (!socket || !this.greeted || socket.readyState !== WebSocket.OPEN) {
      return Promise.reject(new VelmoraError('not connected', 0));
    }
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    const kind = type || (typeof message === 'string' ? 'text/plain' : 'application/json');
    const ref = this.nextRef++;
    return new Promise((resolve, reject) => {
      this.pending.set(ref, { resolve, reject });
      socket.send(JSON.stringify({ op: 'publish', ref, channel, message: text, type: kind }));
    });
  }

  /** Follows more channels, from the service's next publication on (a client made with a list). */
  follow(names) {
    this.changeChannels('follow', names);
  }

  /** Stops following channels (a client made with a list). */
  leave(names) {
    this.changeChannels('leave', names);
  }

  changeChannels(op, names) {
    if (this.channels === null) {
      throw new VelmoraError('this client follows every channel; give it a list to change', 0);
    }
    for (const name of names) {
      if (op === 'follow') this.channels.add(name);
      else this.channels.delete(name);
    }
    // A socket not yet greeted sends the whole list in its hello.
    if (this.socket && this.greeted && this.socket.readyState === WebSocket.OPEN) {
      this.socket.send(JSON.stringify({ op, channels: [...names] }));
    }
  }

  /** Closes the socket for good. */
  close(detail = {}) {
    clearTimeout(this.retryTimer);
    clearInterval(this.watchTimer);
    this.watchTimer = null;
    const socket = this.socket;
    this.setState('closed', detail);
    if (socket) {
      this.socket = null;
      socket.onclose = null;
      socket.close(1000);
    }
    for (const waiting of this.pending.values()) {
      waiting.reject(new VelmoraError('the client was closed', 0));
    }
    this.pending.clear();
  }
}
