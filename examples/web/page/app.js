'use strict';
// The page of the web demo: follows every channel over one Server-Sent Events stream, shows the
// messages per channel, charts the native process's figures and sends messages to the channels
// that native code subscribed. Text from the stream is only ever shown through textContent.
//
// window.velmora exposes the page's state and two functions, for tests and tools that drive it:
//   onMessage(fn)            fn(envelope) for every message, envelope = {id, channel, type, message}
//   send(channel, message)   posts a message; resolves to the HTTP status
(function () {
  const SHOWN_PER_CHANNEL = 5;
  const CHART_POINTS = 150;
  const FIGURES_CHANNEL = 'figures';

  const state = {
    connection: 'connecting',
    client: null,
    lastEventId: null,
    received: 0,
    dropped: 0,
    nativeChannels: [],
    channels: new Map(), // channel -> {type, count, latest: [text]}
    figures: [], // newest last
    answers: [], // {handler, text, roundTripMs, tookMicros}
  };
  const listeners = [];
  const pending = []; // {channel, text, sentAt}
  let dirty = true;

  const $ = (id) => document.getElementById(id);

  function textOf(message) {
    return typeof message === 'string' ? message : JSON.stringify(message);
  }

  function setConnection(name) {
    state.connection = name;
    dirty = true;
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
    entry.latest.push(textOf(envelope.message));
    if (entry.latest.length > SHOWN_PER_CHANNEL) entry.latest.shift();

    const message = envelope.message;
    if (envelope.channel === FIGURES_CHANNEL && message && typeof message === 'object') {
      state.figures.push(message);
      if (state.figures.length > CHART_POINTS) state.figures.shift();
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
    const source = new EventSource('/events?label=page');
    source.onopen = () => setConnection('connected');
    source.onerror = () =>
      setConnection(source.readyState === EventSource.CLOSED ? 'closed' : 'reconnecting');
    source.addEventListener('hello', (e) => {
      state.client = JSON.parse(e.data).client;
      dirty = true;
    });
    source.addEventListener('channels', (e) => {
      state.nativeChannels = JSON.parse(e.data).native;
      renderChannelChoice();
    });
    source.addEventListener('dropped', (e) => {
      state.dropped += JSON.parse(e.data).count;
      dirty = true;
    });
    source.onmessage = (e) => {
      const envelope = JSON.parse(e.data);
      envelope.id = Number(e.lastEventId);
      onEnvelope(envelope);
    };
  }

  async function send(channel, message) {
    const response = await fetch('/publish', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ channel, message }),
    });
    return response.status;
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

  function renderFigures() {
    const latest = state.figures[state.figures.length - 1];
    if (!latest) return;
    const shown = {
      messagesPerSecond: Math.round(latest.messagesPerSecond),
      cpuPercent: latest.cpuPercent.toFixed(1),
      residentMiB: (latest.residentKiB / 1024).toFixed(1),
      publishingThreads: latest.publishingThreads,
      cpuSeconds: (latest.cpuMillis / 1000).toFixed(2),
    };
    for (const [key, value] of Object.entries(shown)) $('fig-' + key).textContent = String(value);
  }

  // Each series is scaled to its own largest value in view; the legend gives the latest values.
  function drawChart() {
    const canvas = $('chart');
    const context = canvas.getContext('2d');
    const { width, height } = canvas;
    context.clearRect(0, 0, width, height);
    context.strokeStyle = '#e5e7eb';
    context.lineWidth = 1;
    for (let i = 1; i < 4; i += 1) {
      const y = Math.round((height * i) / 4) + 0.5;
      context.beginPath();
      context.moveTo(0, y);
      context.lineTo(width, y);
      context.stroke();
    }
    const series = [
      ['messagesPerSecond', '#2563eb'],
      ['cpuPercent', '#dc2626'],
      ['residentKiB', '#059669'],
    ];
    const points = state.figures;
    if (points.length < 2) return;
    const step = width / (CHART_POINTS - 1);
    const x0 = width - (points.length - 1) * step;
    for (const [key, colour] of series) {
      const top = Math.max(1e-9, ...points.map((p) => p[key])) * 1.1;
      context.strokeStyle = colour;
      context.lineWidth = 2;
      context.beginPath();
      points.forEach((p, i) => {
        const x = x0 + i * step;
        const y = height - 4 - ((height - 8) * p[key]) / top;
        if (i === 0) context.moveTo(x, y);
        else context.lineTo(x, y);
      });
      context.stroke();
    }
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

  function render() {
    if (dirty) {
      dirty = false;
      const status = $('state');
      status.textContent = state.connection;
      status.dataset.state = state.connection;
      $('client').textContent = state.client === null ? '–' : String(state.client);
      $('last-id').textContent = state.lastEventId === null ? '–' : String(state.lastEventId);
      $('received').textContent = String(state.received);
      $('dropped').textContent = String(state.dropped);
      renderChannels();
      renderFigures();
      renderAnswer();
      drawChart();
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
      if (status !== 202) $('answer').textContent = `The service refused the message (HTTP ${status}).`;
    });
  });

  // Opened as /?bench=NAME by the road benchmark (bench/web_road.mjs), which runs browsers
  // without a driver: the page echoes every probe back to native code, and reports every second
  // on "bench/pages" how many load messages it got, how many of them it missed, and its drops.
  function benchMode(name) {
    const counts = { page: name, load: 0, gaps: 0, dropped: 0 };
    let last = -1;
    listeners.push((e) => {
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
      fetch('/publish', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ channel: 'bench/pages', message: JSON.stringify(counts),
          type: 'application/json' }),
      });
    }, 1000);
  }

  window.velmora = { state, onMessage: (fn) => listeners.push(fn), send };
  const benchName = new URLSearchParams(location.search).get('bench');
  if (benchName) benchMode(benchName);
  renderChannelChoice();
  connect();
  render();
})();
