// The pages' client module (examples/web/page/velmora-client.js) on its own, in Node.js, against a
// socket and a fetch that the test plays: what it does on each way a socket ends (a close for good
// with the service's reason, a refusal's delay, the plain request's 503 and its Retry-After, the
// backoff and its start again after a hello), and what it sends to follow and leave channels.
// Timers are real but short: every wait the client chooses is read from its "state" events.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = fs.readFileSync(path.join(here, '../../examples/web/page/velmora-client.js'), 'utf8');

// What a page gives the module: its address, storage and history; the sockets and fetch are the
// test's own.
globalThis.location = { protocol: 'http:', host: '127.0.0.1:9', hash: '', pathname: '/', search: '' };
globalThis.localStorage = { getItem: () => null, setItem: () => {} };
globalThis.history = { replaceState: () => {} };

let sockets;
let fetches;
let answerFetch;

// A WebSocket the test opens, fills and ends by hand.
class TestSocket {
  static OPEN = 1;

  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    sockets.push(this);
  }

  send(text) {
    this.sent.push(JSON.parse(text));
  }

  close(code) {
    this.readyState = 3;
    this.closedWith = code;
  }

  // The test's side: the socket opens, the service sends lines, the socket ends.
  open() {
    this.readyState = 1;
    this.onopen();
  }

  receive(...items) {
    this.onmessage({ data: items.map((i) => JSON.stringify(i)).join('\n') });
  }

  hello() {
    this.receive({ control: 'hello', client: 1, lastEventId: 0 }, { control: 'channels', native: [] });
  }

  end(code, reason = '') {
    this.readyState = 3;
    if (this.onclose) this.onclose({ code, reason });
  }
}
globalThis.WebSocket = TestSocket;
globalThis.fetch = async (url, options) => {
  fetches.push({ url, options });
  return answerFetch(url, options);
};

// A plain answer as fetch gives it.
const answer = (status, text, headers = {}) => ({
  status, text: async () => text, headers: { get: (name) => headers[name] ?? null },
});

const { connect } = await import(`data:text/javascript;base64,${Buffer.from(source).toString('base64')}`);

let clients;

beforeEach(() => {
  sockets = [];
  fetches = [];
  clients = [];
  answerFetch = () => answer(426, 'open a WebSocket here');
});

// Every client a test made is closed, passed or failed, so that no timer of it outlives the test.
afterEach(() => {
  for (const client of clients) client.close();
});

// A client that records its states with their details.
function recorded(options) {
  const client = connect({ token: 't', ...options });
  clients.push(client);
  const states = [];
  client.on('state', (state, detail) => states.push({ state, ...detail }));
  return { client, states };
}

const settle = (ms = 30) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, probe, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!probe()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await settle(5);
  }
}

test('a close for good (1008) ends the client with the service\'s reason and asks nothing more',
  async () => {
    const { client, states } = recorded({ channels: [7], backoffMs: [10, 100] });
    sockets[0].open();
    // A hello with a valid token and a bad list of channels: closed for good, in the service's
    // words; a plain request of /ws would answer 426 and the client would try for ever.
    sockets[0].end(1008, 'channels must be a list of strings');
    await settle(200);
    assert.equal(client.state, 'closed');
    assert.equal(states.at(-1).reason, 'channels must be a list of strings');
    assert.equal(fetches.length, 0);
    assert.equal(sockets.length, 1);
  });

test('the backoff doubles while attempts fail, and starts again from its first wait after a hello',
  async () => {
    const { client, states } = recorded({ backoffMs: [20, 5000] });
    const waits = () => states.filter((s) => s.state === 'connecting' && s.retryInMs !== undefined)
      .map((s) => s.retryInMs);
    // Four attempts that fail before their hello: waits of 20, 40, 80 and 160 ms, each drawn
    // between half of it and all of it.
    for (let n = 0; n < 4; n += 1) {
      await until(`attempt ${n + 1}`, () => sockets.length === n + 1);
      sockets[n].end(1006);
      await until(`wait ${n + 1}`, () => waits().length === n + 1);
    }
    for (const [n, wait] of waits().entries()) {
      assert.ok(wait >= 10 * 2 ** n - 1 && wait <= 20 * 2 ** n + 1, `wait ${n}: ${waits()}`);
    }
    // The fifth gets in; when it ends, the next wait is the first one again.
    await until('attempt 5', () => sockets.length === 5);
    sockets[4].open();
    sockets[4].hello();
    assert.equal(client.state, 'open');
    sockets[4].end(1006);
    await until('the wait after the hello', () => waits().length === 5);
    assert.ok(waits()[4] >= 9 && waits()[4] <= 21, `the wait after a hello: ${waits()}`);
  });

test('a 503 to the plain request shows "refused" and waits the service\'s Retry-After',
  async () => {
    answerFetch = () => answer(503, 'too many clients (at most 64)\n', { 'Retry-After': '3' });
    const { client, states } = recorded({ backoffMs: [10, 100] });
    // The socket did not open: the client asks a plain GET of /ws why, with its token.
    sockets[0].end(1006);
    await until('the refusal', () => states.some((s) => s.state === 'refused'));
    assert.equal(fetches.length, 1);
    assert.equal(fetches[0].url, 'http://127.0.0.1:9/ws');
    assert.equal(fetches[0].options.headers.Authorization, 'Bearer t');
    const refused = states.find((s) => s.state === 'refused');
    assert.equal(refused.reason, 'too many clients (at most 64)');
    assert.ok(refused.retryInMs >= 3000 && refused.retryInMs <= 3300, JSON.stringify(refused));
  });

test('a 1013 close waits the delay in its reason and shows its why', async () => {
  const { client, states } = recorded({ backoffMs: [10, 100] });
  sockets[0].open();
  sockets[0].end(1013, JSON.stringify({ retryAfterMs: 2000, why: 'too many clients (at most 64)' }));
  await until('the refusal', () => states.some((s) => s.state === 'refused'));
  const refused = states.find((s) => s.state === 'refused');
  assert.equal(refused.reason, 'too many clients (at most 64)');
  assert.ok(refused.retryInMs >= 2000 && refused.retryInMs <= 2200, JSON.stringify(refused));
  assert.equal(fetches.length, 0);
});

test('leave takes the channels it is given away, and the next hello follows the rest', async () => {
  const { client } = recorded({ channels: ['a', 'b'], backoffMs: [10, 100] });
  sockets[0].open();
  assert.deepEqual(sockets[0].sent[0].channels, ['a', 'b']);
  sockets[0].hello();
  client.leave(['a']);
  client.follow(['c']);
  assert.deepEqual(sockets[0].sent.slice(1), [{ op: 'leave', channels: ['a'] },
    { op: 'follow', channels: ['c'] }]);
  assert.deepEqual([...client.channels].sort(), ['b', 'c']);
  // A socket replaced sends what the client follows now in its hello.
  sockets[0].end(1006);
  await until('the next attempt', () => sockets.length === 2);
  sockets[1].open();
  assert.deepEqual([...sockets[1].sent[0].channels].sort(), ['b', 'c']);
});
