// The page of the web demo (an ES module): follows every channel over one WebSocket through the
// client module (velmora-client.js), shows the messages per channel, charts the native process's
// figures, shows the bridge's status and sends messages to the channels that native code
// subscribed. Text from the stream is only ever shown through textContent.
//
// The service wants its access token on every request but those for the page: the address it
// prints ends with #token=T. The client module takes the token from the fragment, removes it from
// the address bar (so that it is not shown, copied or bookmarked from there; the browser's history
// and session files still hold the address it opened, token included, and it opens the service
// until the program stops) and keeps it in localStorage, which only this origin and port can read
// (cookies would reach every port of 127.0.0.1); the socket gives it as its first message.
//
// window.velmora exposes the page's state and two functions, for tests and tools that drive it:
//   onMessage(fn)            fn(envelope) for every message, envelope = {id, channel, type, message}
//   send(channel, message)   publishes a message; resolves to 202 once the service took it, to the
//                            service's status when it refused it, and to 0 when not connected
//   client                   the VelmoraClient
import { connect as connectClient, takeToken } from '/velmora-client.js';
import { FiguresView, figuresSummary, readableJson } from '/figures.js';

(function () {
  const SHOWN_PER_CHANNEL = 5;
  const FIGURES_CHANNEL = 'figures';
  const STATUS_CHANNEL = 'bridge/status';
  // The native program's publisher: its counts, once a second.
  const PUBLISHER_CHANNEL = 'publisher/counts';
  // The facade's counted operations as the native program names them, and in words.
  const BRIDGE_OPERATIONS = [
    ['publishNarrow', 'publish UTF-8'],
    ['publishUtf16', 'publish UTF-16'],
    ['subscribe', 'subscribe'],
    ['unsubscribe', 'unsubscribe'],
  ];
  const OPERATION_WORDS = { ...Object.fromEntries(BRIDGE_OPERATIONS), build: 'binding the class' };
  // Why a call did nothing, in words; channelState means one thing for subscribe and another
  // for unsubscribe.
  const NOTHING_REASONS = {
    noEnvironment: 'no JNI environment',
    noBinding: 'class or method not bound',
    betweenAttempts: 'between binding attempts',
    channelState: 'channel already subscribed',
    channelUnderWay: 'channel change under way',
    insideBuild: "inside the service's initialize",
    closedForExit: 'closed for process exit',
    noJavaString: 'no Java string (out of memory)',
  };
  const reasonWords = (operation, reason) => (operation === 'unsubscribe' &&
    reason === 'channelState' ? 'channel not subscribed' : NOTHING_REASONS[reason] || reason);

  const state = {
    connection: 'connecting',
    // When the service refused the socket: why, in its words, and when the client tries again
    // (Date.now() milliseconds).
    refusal: null,
    client: null,
    lastEventId: null,
    received: 0,
    dropped: 0,
    nativeChannels: [],
    channels: new Map(), // channel -> {type, count, latest: [text]}
    figures: null, // the figures view's samples, newest last
    answers: [], // {handler, text, roundTripMs, tookMicros}
    bridgeStatus: null, // the latest message on STATUS_CHANNEL
    publisherCounts: null, // the latest message on PUBLISHER_CHANNEL
  };
  const listeners = [];
  const pending = []; // {channel, text, sentAt}
  let dirty = true;
  let statusDirty = false;

  const $ = (id) => document.getElementById(id);
  const figures = new FiguresView($('figures-panel'));
  state.figures = figures.samples;

  const token = takeToken();
  let client = null;

  function textOf(message) {
    return typeof message === 'string' ? message : readableJson(message);
  }

  function setConnection(name, detail = {}) {
    state.connection = name;
    state.refusal = name === 'refused'
      ? { why: detail.reason || '', retryAt: Date.now() + (detail.retryInMs || 0) } : null;
    dirty = true;
  }

  // The stream's state in words: a refusal says that the service is busy and when the next try
  // comes, counted down; its reason is said below the header.
  function connectionWords() {
    if (!state.refusal) return state.connection;
    const seconds = Math.max(0, Math.ceil((state.refusal.retryAt - Date.now()) / 1000));
    return `busy, retrying in ${seconds} s`;
  }

  function onEnvelope(envelope) {
    state.received += 1;
    state.lastEventId = envelope.id;
    let entry = state.channels.get(envelope.channel);
    if (!entry) {
      entry = { type: envelope.type, count: 0, latest: [] };
      state.channels.set(envelope.channel, entry);
    }
    entry.type = envelope.type;
    entry.count += 1;
    entry.latest.push(envelope.channel === FIGURES_CHANNEL
      ? figuresSummary(envelope.message) : textOf(envelope.message));
    if (entry.latest.length > SHOWN_PER_CHANNEL) entry.latest.shift();

    const message = envelope.message;
    if (envelope.channel === FIGURES_CHANNEL && message && typeof message === 'object') {
      figures.add(message);
    } else if (envelope.channel === STATUS_CHANNEL && message && typeof message === 'object') {
      state.bridgeStatus = message;
      statusDirty = true;
    } else if (envelope.channel === PUBLISHER_CHANNEL && message && typeof message === 'object') {
      state.publisherCounts = message;
      statusDirty = true;
    } else if (message && typeof message === 'object' && typeof message.handler === 'string') {
      answered(envelope.channel, message);
    }
    for (const fn of listeners) fn(envelope);
    dirty = true;
  }

  // An answer of a native handler: its round trip counts from the send of the same text.
  function answered(channel, message) {
    const index = pending.findIndex((p) => p.channel === channel && p.text === message.text);
    if (index < 0) return;
    const sent = pending.splice(index, 1)[0];
    state.answers.push({
      handler: message.handler,
      text: message.answer !== undefined ? message.answer : message.text,
      roundTripMs: performance.now() - sent.sentAt,
      tookMicros: message.tookMicros,
    });
    if (state.answers.length > 20) state.answers.shift();
  }

  function connect() {
    if (!token) {
      setConnection('no token');
      $('answer').textContent = 'Open the address that the service printed when it started ' +
        '(it ends with #token=…).';
      return;
    }
    client = connectClient({ token, label: 'page' });
    window.velmora.client = client;
    client.on('state', (name, detail) => setConnection(name, detail));
    client.on('hello', (hello) => {
      state.client = hello.client;
      dirty = true;
    });
    client.on('channels', (names) => {
      state.nativeChannels = names;
      renderChannelChoice();
    });
    client.on('dropped', (count) => {
      state.dropped += count;
      dirty = true;
    });
    client.on('message', onEnvelope);
  }

  async function send(channel, message, type) {
    if (!client) return 0;
    try {
      await client.publish(channel, message, type);
      return 202;
    } catch (e) {
      return e.status || 0;
    }
  }

  function renderChannelChoice() {
    const select = $('send-channel');
    const chosen = select.value;
    select.replaceChildren();
    for (const name of state.nativeChannels) {
      const option = document.createElement('option');
      option.value = name;
      option.textContent = name;
      select.appendChild(option);
    }
    if (state.nativeChannels.includes(chosen)) select.value = chosen;
    $('send-button').disabled = state.nativeChannels.length === 0;
  }

  function renderChannels() {
    const body = $('channels').tBodies[0];
    const names = [...state.channels.keys()].sort();
    while (body.rows.length > names.length) body.deleteRow(-1);
    names.forEach((name, i) => {
      const entry = state.channels.get(name);
      let row = body.rows[i];
      if (!row) {
        row = body.insertRow();
        for (const cls of ['channel', 'type', 'count', 'messages']) row.insertCell().className = cls;
      }
      row.dataset.channel = name;
      row.cells[0].textContent = name;
      row.cells[1].textContent = entry.type;
      row.cells[2].textContent = String(entry.count);
      const lines = entry.latest.slice().reverse().map((text) => {
        const div = document.createElement('div');
        div.textContent = text;
        div.title = text;
        return div;
      });
      row.cells[3].replaceChildren(...lines);
    });
  }

  function renderAnswer() {
    const answer = state.answers[state.answers.length - 1];
    if (!answer) return;
    const element = $('answer');
    element.className = 'answer ok';
    element.textContent =
      `${answer.handler} answered "${answer.text}" in ${answer.roundTripMs.toFixed(1)} ms ` +
      `round trip (handler ${Number(answer.tookMicros).toFixed(1)} µs)`;
  }

  // Counts as the native program sends them; anything else (the channel is open to every
  // publisher) shows as a dash.
  const countText = (value) => (Number.isSafeInteger(value) && value >= 0 ? String(value) : '–');

  function bindingWords(binding) {
    const retry = binding.retryInMillis > 0
      ? `next attempt in ${(binding.retryInMillis / 1000).toFixed(1)} s`
      : 'the next call tries again';
    const missing = Array.isArray(binding.missingMethods) ? binding.missingMethods.join(', ') : '';
    switch (binding.state) {
      case 'notBuilt': return 'not built yet';
      case 'noEnvironmentYet': return `no JVM yet, ${retry}`;
      case 'classNotFound': return `class not found, ${retry}`;
      case 'bound': return 'bound';
      case 'boundMethodMissing': return `bound without ${missing || 'a method'}`;
      case 'closedForExit': return 'closed for process exit';
      default: return 'unknown';
    }
  }

  // One row per operation, and below it a detail row, shown only when some of its calls did
  // nothing or Java raised, that lists the reasons which are not zero.
  function renderBridgeOperations(operations) {
    const body = $('bridge-operations').tBodies[0];
    if (body.rows.length === 0) {
      for (const [key, words] of BRIDGE_OPERATIONS) {
        const row = body.insertRow();
        row.dataset.operation = key;
        for (const cls of ['operation', 'calls', 'reached', 'nothing']) {
          row.insertCell().className = cls;
        }
        row.cells[0].textContent = words;
        const detail = body.insertRow();
        detail.className = 'detail';
        detail.dataset.detail = key;
        detail.hidden = true;
        detail.insertCell().colSpan = 4;
      }
    }
    for (const [key] of BRIDGE_OPERATIONS) {
      const counts = (operations && operations[key]) || {};
      const reasons = counts.didNothing && typeof counts.didNothing === 'object'
        ? counts.didNothing : {};
      let nothing = 0;
      const parts = [];
      for (const [reason, count] of Object.entries(reasons)) {
        if (!Number.isSafeInteger(count) || count <= 0) continue;
        nothing += count;
        parts.push(`${count} ${reasonWords(key, reason)}`);
      }
      const raised = Number.isSafeInteger(counts.javaExceptions) ? counts.javaExceptions : 0;
      const row = body.querySelector(`tr[data-operation="${key}"]`);
      row.cells[1].textContent = countText(counts.calls);
      row.cells[2].textContent = countText(counts.reachedJava);
      row.cells[2].title = raised > 0 ? `Java raised ${raised}` : '';
      row.cells[3].textContent = String(nothing);
      row.cells[3].title = parts.join('\n');
      const notes = parts.length > 0 ? [`did nothing: ${parts.join(', ')}`] : [];
      if (raised > 0) notes.push(`Java raised ${raised}`);
      const detail = body.querySelector(`tr[data-detail="${key}"]`);
      detail.cells[0].textContent = notes.join('; ');
      detail.hidden = notes.length === 0;
      row.classList.toggle('has-detail', !detail.hidden);
    }
  }

  function renderBridgeException(cleared) {
    const element = $('bridge-exception');
    if (!cleared || typeof cleared !== 'object') {
      element.dataset.cleared = '0';
      element.replaceChildren('No Java exception cleared.');
      return;
    }
    element.dataset.cleared = String(cleared.sequence);
    const where = document.createElement('div');
    const channel = typeof cleared.channel === 'string' ? cleared.channel : '';
    where.className = 'where';
    where.textContent = `Last cleared Java exception (#${countText(cleared.sequence)}): ` +
      `${OPERATION_WORDS[cleared.operation] || 'unknown'}` +
      (channel ? ` on ${channel}${cleared.channelCut ? '… (cut)' : ''}` : '');
    const text = document.createElement('div');
    text.className = 'text';
    text.textContent = (typeof cleared.text === 'string' ? cleared.text : '') +
      (cleared.textCut ? '… (cut)' : '');
    element.replaceChildren(where, text);
  }

  function renderBridgeStatus() {
    const status = state.bridgeStatus;
    if (!status) return;
    const binding = status.binding && typeof status.binding === 'object' ? status.binding : {};
    const element = $('bridge-binding');
    element.textContent = bindingWords(binding);
    element.dataset.state = typeof binding.state === 'string' ? binding.state : 'unknown';
    $('bridge-attempts').textContent = countText(binding.attempts);
    renderBridgeOperations(status.operations);
    renderBridgeException(status.lastClearedException);
  }

  // The publisher's counts as the native program sent them; a count that is not a whole number
  // shows as a dash.
  function renderPublisherCounts() {
    const counts = state.publisherCounts;
    if (!counts) return;
    const element = $('publisher-state');
    element.textContent = typeof counts.state === 'string' ? counts.state : 'unknown';
    element.dataset.state = element.textContent;
    for (const cell of $('publisher-counts').querySelectorAll('td[data-count]')) {
      cell.textContent = countText(counts[cell.dataset.count]);
    }
  }

  function render() {
    if (state.refusal) {
      const words = connectionWords();
      if ($('state').textContent !== words) dirty = true;
    }
    if (dirty) {
      dirty = false;
      const status = $('state');
      status.textContent = connectionWords();
      status.dataset.state = state.connection;
      const why = $('state-why');
      why.hidden = !state.refusal;
      why.textContent = state.refusal ? `The service refused the stream: ${state.refusal.why}` : '';
      $('client').textContent = state.client === null ? '–' : String(state.client);
      $('last-id').textContent = state.lastEventId === null ? '–' : String(state.lastEventId);
      $('received').textContent = String(state.received);
      $('dropped').textContent = String(state.dropped);
      renderChannels();
      renderAnswer();
    }
    figures.render();
    if (statusDirty) {
      statusDirty = false;
      renderBridgeStatus();
      renderPublisherCounts();
    }
    setTimeout(render, 100);
  }

  $('send-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const channel = $('send-channel').value;
    const text = $('send-text').value;
    if (!channel) return;
    pending.push({ channel, text, sentAt: performance.now() });
    if (pending.length > 50) pending.shift();
    $('answer').className = 'answer';
    $('answer').textContent = 'Sent, waiting for the answer…';
    send(channel, text).then((status) => {
      if (status === 0) $('answer').textContent = 'Not connected: the message was not sent.';
      else if (status !== 202) $('answer').textContent = `The service refused the message (${status}).`;
    });
  });

  // Opened as /?bench=NAME by the road benchmark (bench/web_road.mjs), which runs browsers
  // without a driver: the page echoes every probe back to native code, and reports every second
  // on "bench/pages" how many load messages it got, how many of them it missed, and its drops;
  // and, of every event (the page follows every channel, so ids rise by one but for the drops it
  // is told), how many ids it missed, got again or got after a later one.
  function benchMode(name) {
    const counts = { page: name, load: 0, gaps: 0, dropped: 0, events: 0, idGaps: 0,
      duplicates: 0, outOfOrder: 0 };
    let last = -1;
    let lastId = 0;
    // The ids of the latest 2^20 events, each at its slot, to tell a duplicate from a late one.
    const seen = new Float64Array(1 << 20);
    listeners.push((e) => {
      counts.events += 1;
      const slot = e.id % seen.length;
      if (lastId > 0 && e.id > lastId + 1) counts.idGaps += e.id - lastId - 1;
      else if (lastId > 0 && e.id <= lastId) {
        if (seen[slot] === e.id) counts.duplicates += 1;
        else counts.outOfOrder += 1;
      }
      seen[slot] = e.id;
      lastId = Math.max(lastId, e.id);
      if (e.channel === 'bench/probe') {
        send('bench/probe-return', JSON.stringify(e.message));
      } else if (e.channel === 'load') {
        const n = Number(e.message.slice(5));
        if (last >= 0 && n !== last + 1) counts.gaps += n - last - 1;
        last = n;
        counts.load += 1;
      }
    });
    setInterval(() => {
      counts.dropped = state.dropped;
      send('bench/pages', JSON.stringify(counts), 'application/json');
    }, 1000);
  }

  window.velmora = { state, onMessage: (fn) => listeners.push(fn), send, client: null };
  const benchName = new URLSearchParams(location.search).get('bench');
  if (benchName) benchMode(benchName);
  renderChannelChoice();
  connect();
  render();
})();
