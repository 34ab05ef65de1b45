// The example web service at the HTTP level, as the native web demo runs it: what it serves, the
// stream's envelopes, the bridge's status that the native program publishes, replay after
// Last-Event-ID, heartbeats, every kind of bad input (each gets its error and changes nothing),
// the access token, the client limit, a stalled client's bounds and drops, the demo's rate figure
// and the native handlers' text.
//
// Environment: VELMORA_WEB_DEMO, the native program.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import net from 'node:net';

import http from 'node:http';

import {
  jniWarnings, openSocket, openStallableStream, openStalledStream, openStream, poll, request,
  startDemo, stats, stopDemo,
} from './support.mjs';

const program = process.env.VELMORA_WEB_DEMO;
assert.ok(program, 'VELMORA_WEB_DEMO must be set');

let demo;
let port;
const streams = [];

before(async () => {
  // A steady load, so that the replay ring wraps within a few seconds.
  demo = await startDemo(program, ['--check-jni', '--load', '5000']);
  port = demo.port;
});

after(async () => {
  for (const s of streams) s.close();
  const end = await stopDemo(demo);
  assert.deepEqual(end, { code: 0, signal: null }, demo.stderr.join('\n'));
  assert.deepEqual(jniWarnings(demo), []);
});

async function follow(channel, options = {}) {
  const query = `?label=test&channel=${encodeURIComponent(channel)}`;
  const stream = await openStream(port, { query, ...options });
  streams.push(stream);
  assert.equal(stream.status, 200);
  await poll('the stream to say hello', () => stream.events.some((e) => e.event === 'hello'));
  return stream;
}

const messages = (stream) => stream.events.filter((e) => e.event === 'message');

const post = (body, headers = {}) => request(port, {
  method: 'POST', path: '/publish', headers: { 'Content-Type': 'application/json', ...headers },
  body: typeof body === 'string' ? body : JSON.stringify(body),
});

test('the page, its script and style come from the service and name no other site', async () => {
  const cases = [
    ['/', /^text\/html; ?charset=utf-8$/],
    ['/app.js', /^text\/javascript; ?charset=utf-8$/],
    ['/style.css', /^text\/css; ?charset=utf-8$/],
  ];
  for (const [path, type] of cases) {
    const response = await request(port, { path, token: false });
    assert.equal(response.status, 200, path);
    assert.match(response.headers['content-type'], type, path);
    assert.ok(response.body.length > 200, path);
    assert.doesNotMatch(response.body, /https?:\/\//, `${path} names an external URL`);
  }
  assert.doesNotMatch((await request(port, { path: '/app.js' })).body, /innerHTML|outerHTML/);
});

test('envelopes are one data line of JSON, whatever the message holds', async () => {
  const stream = await follow('t/envelope');
  const cases = [
    { message: 'line 1\r\nline 2\rline 3\n', type: undefined,
      expected: { type: 'text/plain', message: 'line 1\r\nline 2\rline 3\n' } },
    // An unpaired surrogate, written as a JSON escape, becomes U+FFFD.
    { raw: '{"channel":"t/envelope","message":"a\\ud800b\\udc00c \\ud83c\\udf0d"}',
      expected: { type: 'text/plain', message: 'a\ufffdb\ufffdc 🌍' } },
    { message: '{"x":\n[1, 2],\r\n"y":"z"}', type: 'application/json',
      expected: { type: 'application/json', message: { x: [1, 2], y: 'z' } } },
    { message: '{"x":', type: 'application/json',
      expected: { type: 'application/json', message: '{"x":' } },
    // U+2028 and U+2029 end a line in older JavaScript: the writer escapes them in strings.
    { message: 'a\u2028b\u2029c', type: 'text/plain', written: ['a\\u2028b\\u2029c'],
      expected: { type: 'text/plain', message: 'a\u2028b\u2029c' } },
  ];
  for (const c of cases) {
    const body = c.raw ?? { channel: 't/envelope', message: c.message, type: c.type };
    const response = await post(body);
    assert.equal(response.status, 202, response.body);
    const { id } = JSON.parse(response.body);
    const event = await poll(`event ${id}`, () => messages(stream).find((e) => e.id === id));
    for (const text of c.written ?? []) assert.ok(event.raw.includes(text), event.raw);
    assert.doesNotMatch(event.raw, /[\u2028\u2029]/);
    // A browser ends a line at CR, LF or CRLF: split so, the event is an id line and one data line.
    const lines = event.raw.split(/\r\n|\r|\n/);
    assert.deepEqual(lines.map((l) => l.slice(0, l.indexOf(':'))), ['id', 'data'], event.raw);
    assert.deepEqual(JSON.parse(event.data), { channel: 't/envelope', ...c.expected });
  }
});

test('no line break of any kind splits a data line, and JSON with text after it is a string',
  { timeout: 60000 }, async () => {
    const stream = await follow('t/lines');
    const cases = [
      ['a\rb', 'text/plain', 'a\rb'],
      ['a\nb', 'text/plain', 'a\nb'],
      ['a\r\nb', 'text/plain', 'a\r\nb'],
      ['\r', 'text/plain', '\r'],
      ['{"x":\r1}', 'application/json', { x: 1 }],
      ['[1,\r\n2]\r', 'application/json', [1, 2]],
      ['{"a":1} x', 'application/json', '{"a":1} x'],
      ['{"a":1}}', 'application/json', '{"a":1}}'],
      ['1 2', 'application/json', '1 2'],
      ['"s"\r"t"', 'application/json', '"s"\r"t"'],
    ];
    for (const [message, type, expected] of cases) {
      const response = await post({ channel: 't/lines', message, type });
      assert.equal(response.status, 202, response.body);
      const { id } = JSON.parse(response.body);
      const event = await poll(`event ${id}`, () => messages(stream).find((e) => e.id === id));
      assert.doesNotMatch(event.raw, /\r/, JSON.stringify(message));
      assert.equal(event.raw.split('\n').length, 2, JSON.stringify(message));
      assert.deepEqual(JSON.parse(event.data).message, expected, JSON.stringify(message));
    }
  });

test('the native program publishes the bridge status every second as a JSON object', async () => {
  const stream = await follow('bridge/status');
  const statuses = () => messages(stream).map((e) => JSON.parse(e.data));
  const [first] = await poll('a status', () => statuses().length >= 1 && statuses());
  assert.equal(first.channel, 'bridge/status');
  assert.equal(first.type, 'application/json');
  const status = first.message;
  assert.deepEqual(Object.keys(status), ['binding', 'operations', 'lastClearedException']);
  assert.deepEqual(status.binding,
    { state: 'bound', attempts: 1, missingMethods: [], retryInMillis: 0 });
  assert.equal(status.lastClearedException, null);
  assert.deepEqual(Object.keys(status.operations),
    ['publishNarrow', 'publishUtf16', 'subscribe', 'unsubscribe']);
  const reasons = ['betweenAttempts', 'channelState', 'channelUnderWay', 'closedForExit',
    'insideBuild', 'noBinding', 'noEnvironment', 'noJavaString'];
  for (const [name, counts] of Object.entries(status.operations)) {
    assert.deepEqual(Object.keys(counts), ['calls', 'reachedJava', 'javaExceptions', 'didNothing'],
      name);
    assert.equal(counts.javaExceptions, 0, name);
    assert.deepEqual(counts.didNothing, Object.fromEntries(reasons.map((r) => [r, 0])), name);
  }
  // The demo subscribed its two handlers, and unsubscribes nothing until it stops.
  const { subscribe, unsubscribe } = status.operations;
  assert.deepEqual([subscribe.calls, subscribe.reachedJava], [2, 2]);
  assert.deepEqual([unsubscribe.calls, unsubscribe.reachedJava], [0, 0]);

  // Both publish counts grow as the demo publishes.
  await poll('the publish counts to grow', () => statuses().slice(1).some((s) =>
    ['publishNarrow', 'publishUtf16'].every((op) =>
      s.message.operations[op].calls > status.operations[op].calls &&
      s.message.operations[op].reachedJava > status.operations[op].reachedJava)));
  stream.close();
});

test('the native program publishes its publisher\'s counts every second: none lost', async () => {
  const stream = await follow('publisher/counts');
  const counted = () => messages(stream).map((e) => JSON.parse(e.data).message);
  const all = await poll('three counts', () => counted().length >= 3 && counted());
  const names = ['handedIn', 'queued', 'beingHandedOver', 'handedOver', 'refused', 'dropped',
    'refusedFull', 'refusedAfterWaiting', 'refusedTooLarge', 'refusedStopped', 'droppedOldest',
    'droppedReplaced', 'droppedAtStop', 'waitedForRoom', 'facadeExceptions', 'queuedBytes',
    'mostQueued', 'mostQueuedBytes', 'storageBytes'];
  for (const counts of all) {
    assert.deepEqual(Object.keys(counts).sort(), ['state', ...names].sort(), JSON.stringify(counts));
    assert.equal(counts.state, 'running');
    // Each adds up, and nothing was refused or dropped.
    assert.equal(counts.handedIn, counts.queued + counts.beingHandedOver + counts.handedOver +
      counts.refused + counts.dropped, JSON.stringify(counts));
    assert.equal(counts.refused + counts.dropped, 0, JSON.stringify(counts));
  }
  assert.ok(all.at(-1).handedOver > all[0].handedOver, JSON.stringify(all));
  stream.close();
});

test('every bad request gets its error and publishes nothing', async () => {
  const stream = await follow('t/bad');
  const big = JSON.stringify({ channel: 't/bad', message: 'x'.repeat(64 * 1024) });
  const hostHeader = (host) => ({ Host: host });
  const cases = [
    { name: 'body over the limit', status: 413, send: () => post(big) },
    { name: 'body over the limit, chunked', status: 413,
      send: () => request(port, { method: 'POST', path: '/publish',
        headers: { 'Transfer-Encoding': 'chunked' }, body: big }) },
    { name: 'malformed JSON', status: 400, send: () => post('{"channel":"t/bad",') },
    { name: 'not an object', status: 400, send: () => post('["t/bad"]') },
    { name: 'text after the object', status: 400, send: () => post('{"channel":"t/bad"} x') },
    { name: 'missing channel', status: 400, send: () => post({ message: 'x' }) },
    { name: 'empty channel', status: 400, send: () => post({ channel: '', message: 'x' }) },
    { name: 'channel not a string', status: 400, send: () => post({ channel: 7, message: 'x' }) },
    { name: 'message not a string', status: 400, send: () => post({ channel: 't/bad', message: 1 }) },
    // JSON forbids raw control characters inside strings; only their escapes are text.
    { name: 'a raw line feed in a string', status: 400,
      send: () => post('{"channel":"t/bad","message":"a\nb"}') },
    { name: 'a raw tab in a string', status: 400,
      send: () => post('{"channel":"t/bad","message":"a\tb"}') },
    { name: 'a raw NUL in a channel', status: 400, send: () => post('{"channel":"t/\u0000bad"}') },
    // Nesting deeper than the parser's bound (64) would otherwise cost a thread's stack.
    { name: 'arrays nested 65 deep', status: 400,
      send: () => post(`{"channel":"t/bad","extra":${'['.repeat(65)}${']'.repeat(65)}}`) },
    { name: 'objects nested 10,000 deep', status: 400,
      send: () => post(`{"channel":"t/bad","x":${'{"x":'.repeat(10000)}1${'}'.repeat(10000)}}`) },
    { name: 'unknown path', status: 404, send: () => request(port, { path: '/nothing' }) },
    { name: 'unknown path under a known one', status: 404,
      send: () => request(port, { path: '/publish/more', method: 'POST', body: '{}' }) },
    { name: 'wrong method', status: 405, send: () => request(port, { path: '/publish' }) },
    { name: 'foreign Host', status: 403,
      send: () => post({ channel: 't/bad' }, hostHeader('attacker.example')) },
    { name: 'Host that only starts like loopback', status: 403,
      send: () => post({ channel: 't/bad' }, hostHeader('127.0.0.1.attacker.example')) },
    // Jetty itself refuses a Host whose port is not a number.
    { name: 'Host with a bad port', status: 400,
      send: () => post({ channel: 't/bad' }, hostHeader(`localhost:${port}x`)) },
    { name: 'Host that runs on past 127.0.0.1', status: 403,
      send: () => post({ channel: 't/bad' }, hostHeader('127.0.0.123')) },
    { name: 'Host that runs on past localhost', status: 403,
      send: () => post({ channel: 't/bad' }, hostHeader('localhost80')) },
    { name: 'Host that runs on past [::1] (Jetty refuses it)', status: 400,
      send: () => post({ channel: 't/bad' }, hostHeader('[::1]1')) },
    { name: 'a chunk size of 2^31', status: 400,
      send: () => rawRequest(`POST /publish HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
        `Authorization: Bearer ${demo.token}\r\nTransfer-Encoding: chunked\r\n\r\n` +
        '80000000\r\n{"channel":"t/bad"}\r\n0\r\n\r\n') },
    { name: 'a chunk size of 2^64', status: 400,
      send: () => rawRequest(`POST /publish HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
        `Authorization: Bearer ${demo.token}\r\nTransfer-Encoding: chunked\r\n\r\n` +
        '10000000000000000\r\n{"channel":"t/bad"}\r\n0\r\n\r\n') },
    { name: 'a bad escape in the query', status: 400,
      send: () => request(port, { path: '/events?channel=%zz' }) },
    { name: 'Sec-Fetch-Site same-site (another port\'s page)', status: 403,
      send: () => request(port, { path: '/events', headers: { 'Sec-Fetch-Site': 'same-site' } }) },
    { name: 'Sec-Fetch-Site cross-site', status: 403,
      send: () => post({ channel: 't/bad' }, { 'Sec-Fetch-Site': 'cross-site' }) },
    { name: 'Sec-Fetch-Site cross-site on the page', status: 403,
      send: () => request(port, { path: '/', headers: { 'Sec-Fetch-Site': 'cross-site' } }) },
    { name: 'a double slash', status: 404, send: () => request(port, { path: '//' }) },
    { name: 'a double slash before a known path', status: 404,
      send: () => request(port, { path: '//publish', method: 'POST', body: '{}' }) },
    { name: 'HEAD of the stream', status: 405,
      send: () => request(port, { path: '/events', method: 'HEAD' }) },
    { name: 'foreign Host on a stream', status: 403,
      send: () => request(port, { path: '/events', headers: hostHeader('attacker.example') }) },
    { name: 'foreign Origin', status: 403,
      send: () => post({ channel: 't/bad' }, { Origin: 'http://attacker.example' }) },
    { name: 'Origin of another port', status: 403,
      send: () => post({ channel: 't/bad' }, { Origin: `http://127.0.0.1:${port + 1}` }) },
    { name: 'https Origin', status: 403,
      send: () => post({ channel: 't/bad' }, { Origin: `https://127.0.0.1:${port}` }) },
    { name: 'null Origin', status: 403, send: () => post({ channel: 't/bad' }, { Origin: 'null' }) },
  ];
  for (const c of cases) {
    const response = await c.send();
    assert.equal(response.status, c.status, `${c.name}: ${response.body}`);
    // Short text of the service's own, never an exception's or a page of markup.
    assert.doesNotMatch(response.body, /Exception|Error:|<html|<body|at org\.|jetty/i, c.name);
    assert.ok(response.body.length < 200, `${c.name}: ${response.body}`);
  }
  // Only the one good message arrives, once the bad requests are all answered.
  const good = await post({ channel: 't/bad', message: 'the only one' });
  assert.equal(good.status, 202);
  await poll('the good message', () => messages(stream).length >= 1);
  assert.deepEqual(messages(stream).map((e) => JSON.parse(e.data).message), ['the only one']);
});

// Sends one request as the given bytes and resolves to {status, body} of the first response.
function rawRequest(text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(text));
    let received = '';
    socket.setEncoding('utf8');
    socket.setTimeout(10000, () => socket.destroy(new Error('no answer within 10 s')));
    const done = () => {
      const status = Number((received.match(/^HTTP\/1\.1 (\d+)/) || [])[1]);
      resolve({ status, body: received.slice(received.indexOf('\r\n\r\n') + 4) });
    };
    socket.on('data', (c) => {
      received += c;
      if (/\r\n\r\n/.test(received) && /Content-Length: (\d+)/i.test(received)) {
        const length = Number(received.match(/Content-Length: (\d+)/i)[1]);
        if (Buffer.byteLength(received.slice(received.indexOf('\r\n\r\n') + 4)) >= length) {
          socket.destroy();
          done();
        }
      }
    });
    socket.on('close', done);
    socket.on('error', reject);
  });
}

// Sends a request's header at once and its body in the given pieces, each after its pause in
// milliseconds; resolves to {status, body, tookMs} of the answer, timed from the header.
function piecewiseRequest(pieces, { contentLength } = {}) {
  const body = pieces.map(([, text]) => text).join('');
  const length = contentLength === undefined ? Buffer.byteLength(body) : contentLength;
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let received = '';
    let started = 0;
    socket.setEncoding('utf8');
    socket.on('connect', async () => {
      socket.write(`POST /publish HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
        `Authorization: Bearer ${demo.token}\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${length}\r\n\r\n`);
      started = Date.now();
      for (const [pauseMs, text] of pieces) {
        await new Promise((r) => setTimeout(r, pauseMs));
        if (socket.destroyed || received) return;
        socket.write(text);
      }
    });
    socket.setTimeout(60000, () => socket.destroy(new Error('no answer within 60 s')));
    socket.on('data', (c) => {
      received += c;
      const end = received.indexOf('\r\n\r\n');
      const size = received.match(/Content-Length: (\d+)/i);
      if (end >= 0 && size && Buffer.byteLength(received.slice(end + 4)) >= Number(size[1])) {
        const tookMs = Date.now() - started;
        socket.destroy();
        resolve({ status: Number(received.match(/^HTTP\/1\.1 (\d+)/)[1]),
          body: received.slice(end + 4), tookMs });
      }
    });
    socket.on('error', reject);
  });
}

test('a body may come in pieces with pauses of any length within its deadline', { timeout: 90000 },
  async () => {
    const stream = await follow('t/pieces');
    for (const gapMs of [20, 200, 2000]) {
      const text = `in pieces ${gapMs} ms apart`;
      const body = JSON.stringify({ channel: 't/pieces', message: text });
      const third = Math.ceil(body.length / 3);
      const answer = await piecewiseRequest([[0, body.slice(0, third)],
        [gapMs, body.slice(third, 2 * third)], [gapMs, body.slice(2 * third)]]);
      assert.equal(answer.status, 202, `${gapMs} ms: ${answer.body}`);
      await poll(`the message sent ${gapMs} ms apart`, () => messages(stream)
        .some((e) => JSON.parse(e.data).message === text));
    }
    // A small body that has fully arrived is answered at once, however long it took.
    const late = await piecewiseRequest([[3000, JSON.stringify({ channel: 't/pieces', message: 'late' })]]);
    assert.equal(late.status, 202, late.body);
    // A pause longer than the connection's idle timeout (10 s) but within the body's deadline
    // (30 s): 15 s leaves 5 s on either side for a busy machine.
    const body = JSON.stringify({ channel: 't/pieces', message: 'after a long pause' });
    const paused = await piecewiseRequest([[0, body.slice(0, 10)], [15000, body.slice(10)]]);
    assert.equal(paused.status, 202, paused.body);
  });

// The body's deadline is 30 s from the end of the header. A body trickled a byte every 500 ms
// would take 60 s: it must get 408 no sooner than the deadline (less 1 s for the timer's grain)
// and within 10 s of it (room for a busy machine).
test('a body trickled past its deadline is refused with 408', { timeout: 90000 }, async () => {
  const pieces = Array.from({ length: 120 }, (_, i) => [i === 0 ? 0 : 500, 'x']);
  const answer = await piecewiseRequest(pieces);
  assert.equal(answer.status, 408, answer.body);
  assert.equal(answer.body, 'the body did not arrive within 30 s\n');
  assert.ok(answer.tookMs >= 29000 && answer.tookMs < 40000, `answered after ${answer.tookMs} ms`);
});

test('a body of exactly 64 KiB is taken, one byte more gets 413', { timeout: 60000 }, async () => {
  const stream = await follow('t/size');
  const bodyOf = (bytes) => {
    const frame = JSON.stringify({ channel: 't/size', message: '' });
    return JSON.stringify({ channel: 't/size', message: 'x'.repeat(bytes - frame.length) });
  };
  for (const chunked of [false, true]) {
    const send = (body) => request(port, { method: 'POST', path: '/publish', body,
      headers: chunked ? { 'Transfer-Encoding': 'chunked' } : { 'Content-Length': body.length } });
    const exact = bodyOf(65536);
    assert.equal(exact.length, 65536);
    const taken = await send(exact);
    assert.equal(taken.status, 202, `chunked ${chunked}: ${taken.body}`);
    const { id } = JSON.parse(taken.body);
    await poll('the 64 KiB message', () => messages(stream).some((e) => e.id === id));
    assert.equal((await send(bodyOf(65537))).status, 413, `chunked ${chunked}`);
  }
});

test('without the run\'s token only the page and its files are served', { timeout: 60000 },
  async () => {
    const wrong = demo.token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
    const cases = [
      { path: '/events', token: false },
      { path: '/events?channel=t/token', token: wrong },
      { path: `/events?token=${wrong}`, token: false },
      { path: `/events?token=${demo.token.slice(0, 31)}`, token: false },
      { path: '/api/stats', token: false },
      { path: `/api/stats?token=${demo.token}`, token: false },
      { path: '/publish', method: 'POST', body: '{"channel":"t/token"}', token: false },
      { path: `/publish?token=${demo.token}`, method: 'POST', body: '{"channel":"t/token"}',
        token: false },
      { path: '/publish', method: 'POST', body: '{"channel":"t/token"}', token: '' },
      { path: '/publish', method: 'POST', body: '{"channel":"t/token"}',
        headers: { Authorization: `Basic ${demo.token}` } },
      { path: '/nothing', token: false },
      { path: '//', token: false },
      // A query that does not decode is refused for want of the token first: without it, a
      // request learns nothing but 403.
      { path: '/events?channel=%zz', token: false },
      { path: `/events?token=${demo.token}%zz`, token: false },
      { path: '/events?token=%', token: false },
      { path: '/api/stats?x=%e', token: false },
      { path: '/publish?%', method: 'POST', body: '{"channel":"t/token"}', token: false },
    ];
    const before = (await stats(port)).lastEventId;
    for (const c of cases) {
      const response = await request(port, c);
      assert.equal(response.status, 403, `${c.path}: ${response.body}`);
      assert.match(response.body, /#token=/, c.path);
      assert.ok(!response.body.includes(demo.token), c.path);
      assert.equal(response.headers['referrer-policy'], 'no-referrer', c.path);
    }
    // Nothing was published and no stream slot was taken.
    const after = await stats(port);
    assert.equal(after.clients.filter((c) => c.label === '').length, 0);
    const published = (await request(port, { path: '/api/stats' })).status;
    assert.equal(published, 200);
    assert.ok(after.lastEventId >= before);

    // The page, its files and HEAD of the page need no token; the stream takes it in its query.
    for (const path of ['/', '/index.html', '/app.js', '/style.css']) {
      const page = await request(port, { path, token: false });
      assert.equal(page.status, 200, path);
      assert.equal(page.headers['referrer-policy'], 'no-referrer', path);
      assert.equal(page.headers.server, undefined, path);
    }
    const head = await request(port, { path: '/', method: 'HEAD', token: false });
    assert.equal(head.status, 200);
    assert.equal(head.body, '');
    assert.ok(Number(head.headers['content-length']) > 200);
    for (const site of ['same-origin', 'none']) {
      const page = await request(port, { path: '/', headers: { 'Sec-Fetch-Site': site } });
      assert.equal(page.status, 200, site);
    }
    const byQuery = await openStream(port, { query: `?label=query&token=${demo.token}`,
      token: false });
    streams.push(byQuery);
    assert.equal(byQuery.status, 200);
    assert.equal(byQuery.response.headers['referrer-policy'], 'no-referrer');
    byQuery.close();
  });

test('a port that is taken is refused with its cause', { timeout: 60000 }, async () => {
  // startDemo passes --port 0 first; the later --port wins.
  let second = null;
  const failure = await startDemo(program, ['--port', String(port)])
    .then((d) => { second = d; return null; }, (e) => String(e.message));
  if (second) await stopDemo(second);
  assert.ok(failure, 'a second demo on the same port started');
  assert.match(failure, new RegExp(`cannot listen on 127\\.0\\.0\\.1:${port}: .*already in use`));
  assert.match(failure, /"code":1/);
});

test('origins allowed for a reverse proxy are accepted, with their host names', { timeout: 60000 },
  async () => {
    const proxied = await startDemo(program, ['--allow-origin', 'https://proxy.example',
      '--allow-origin', 'http://127.0.0.1:8443']);
    try {
      const send = (headers) => request(proxied.port, { method: 'POST', path: '/publish', headers,
        body: '{"channel":"t/proxy"}' });
      const cases = [
        [{ Host: 'proxy.example', Origin: 'https://proxy.example' }, 202],
        [{ Host: `127.0.0.1:${proxied.port}`, Origin: 'https://proxy.example' }, 202],
        [{ Host: `127.0.0.1:${proxied.port}`, Origin: 'http://127.0.0.1:8443' }, 202],
        [{ Host: 'proxy.example', Origin: 'https://other.example' }, 403],
        [{ Host: 'other.example', Origin: 'https://proxy.example' }, 403],
        [{ Host: `127.0.0.1:${proxied.port}`, Origin: 'http://proxy.example' }, 403],
        // The token stays the guard: an allowed origin without it is refused.
        [{ Host: 'proxy.example', Origin: 'https://proxy.example', Authorization: 'Bearer x' }, 403],
      ];
      for (const [headers, status] of cases) {
        const response = await send(headers);
        assert.equal(response.status, status, `${JSON.stringify(headers)}: ${response.body}`);
      }
    } finally {
      await stopDemo(proxied);
    }
  });

test('a lone surrogate reaches the native handler as one U+FFFD', { timeout: 60000 }, async () => {
  const stream = await follow('native/echo');
  const cases = [
    ['a\\ud800b', 'a\ufffdb'],
    ['a\\udc00b', 'a\ufffdb'],
    ['end \\ud83c', 'end \ufffd'],
    ['\\udc00\\ud800', '\ufffd\ufffd'],
    ['pair \\ud83c\\udf0d', 'pair 🌍'],
  ];
  for (const [escaped, expected] of cases) {
    const response = await post(`{"channel":"native/echo","message":"${escaped}"}`);
    assert.equal(response.status, 202, response.body);
    const answer = await poll(`the echo of ${escaped}`, () => messages(stream)
      .map((e) => JSON.parse(e.data).message)
      .find((m) => m.handler === 'echo-handler' && m.text === expected));
    assert.equal(answer.answer, expected, escaped);
  }
});

test('the demo\'s rate figure follows the rate it publishes at', { timeout: 60000 }, async () => {
  const stream = await follow('figures');
  const rates = await poll('eight figures', () => {
    const all = messages(stream).map((e) => JSON.parse(e.data).message.messagesPerSecond);
    return all.length >= 8 && all;
  }, { timeoutMs: 20000 });
  // The load of 5,000 per second, and a few messages per second of figures, texts and status.
  for (const rate of rates.slice(1)) {
    assert.ok(rate >= 2500 && rate <= 7500, `rate ${rate} in ${rates}`);
  }
});

test('a Host naming a loopback address, with or without a port, is served', async () => {
  for (const host of ['127.0.0.1', `127.0.0.1:${port}`, `localhost:${port}`, 'LOCALHOST',
    `[::1]:${port}`, '[::1]', 'localhost:2222']) {
    const page = await request(port, { path: '/', headers: { Host: host } });
    assert.equal(page.status, 200, host);
    const sent = await post({ channel: 't/host', message: host },
      { Host: host, Origin: `http://${host}` });
    assert.equal(sent.status, 202, host);
  }
});

test('a stream resumes after Last-Event-ID, and a gap it cannot fill is reported dropped',
  async () => {
    const live = await follow('t/replay');
    const ids = [];
    for (const text of ['one', 'two', 'three']) {
      ids.push(JSON.parse((await post({ channel: 't/replay', message: text })).body).id);
    }
    await poll('three live messages', () => messages(live).length === 3);
    const resumed = await follow('t/replay', { headers: { 'Last-Event-ID': String(ids[0]) } });
    await poll('the replay', () => messages(resumed).length === 2);
    assert.deepEqual(messages(resumed).map((e) => [e.id, JSON.parse(e.data).message]),
      [[ids[1], 'two'], [ids[2], 'three']]);
    assert.ok(!resumed.events.some((e) => e.event === 'dropped'));

    // The load wraps the ring; resuming after event 1, with every channel followed, leaves a
    // gap: the first event replayed follows the last one given and the gap, and ids rise by one.
    const { replayCapacity } = await stats(port);
    await poll('the ring to wrap', async () => (await stats(port)).lastEventId > 2 * replayCapacity,
      { timeoutMs: 60000, intervalMs: 200 });
    for (const last of [1, 1000]) {
      const gapped = await openStream(port, { query: '?label=test',
        headers: { 'Last-Event-ID': String(last) } });
      streams.push(gapped);
      await poll('the replayed events', () => messages(gapped).length > replayCapacity / 2,
        { timeoutMs: 30000 });
      const dropped = gapped.events.find((e) => e.event === 'dropped');
      assert.ok(dropped, 'a dropped event');
      const count = JSON.parse(dropped.data).count;
      const ids = messages(gapped).map((e) => e.id);
      assert.ok(count > 0);
      assert.equal(ids[0], last + 1 + count, `dropped ${count}, first replayed ${ids[0]}`);
      assert.ok(gapped.events.indexOf(dropped) < gapped.events.indexOf(messages(gapped)[0]));
      // Ids rise by one, but for the gaps that a dropped event tells just before them: on a
      // loaded machine this reader may fall behind the live load, and its queue then loses events.
      let expected = last + 1;
      for (const e of gapped.events) {
        if (e.event === 'dropped') {
          expected += JSON.parse(e.data).count;
        } else if (e.event === 'message') {
          assert.equal(e.id, expected, `event ${e.id} where ${expected} was due`);
          expected = e.id + 1;
        }
      }
      gapped.close();
    }
  });

// A last id at or past the service's latest (any number a client sends, up to the largest a long
// holds) leaves nothing to replay and no gap: the live stream follows, with no drop told and none
// counted, where the sum of the id and one once overflowed into a negative count.
test('a Last-Event-ID past every id given, up to 2^63 - 1, resumes with nothing dropped',
  async () => {
    for (const last of ['9223372036854775807', '9223372036854775806', '4611686018427387904']) {
      const stream = await follow('load', { headers: { 'Last-Event-ID': last } });
      const hello = JSON.parse(stream.events.find((e) => e.event === 'hello').data);
      await poll('live events', () => messages(stream).length >= 20, { timeoutMs: 20000 });
      const client = (await stats(port)).clients.find((c) => c.id === hello.client);
      assert.ok(client, `client ${hello.client} in the statistics`);
      assert.equal(client.dropped, 0, `${last}: ${JSON.stringify(client)}`);
      assert.deepEqual(stream.events.filter((e) => e.event === 'dropped').map((e) => e.data), [],
        last);
      assert.ok(messages(stream)[0].id > hello.lastEventId, last);
      stream.close();
    }
  });

// A second demo, with no load and its native delivery left unregistered (--no-delivery): a
// message to a native channel is refused with 503 until the host registers the delivery; on a ring
// that has not wrapped, a last id of 0 (Last-Event-ID or a hello's lastId) replays from id 1; and
// a gap of exactly one event is told as a drop of 1.
test('a quiet service: no native delivery gets 503, a last id of 0 replays from id 1, and a ' +
  'gap of one is told', { timeout: 120000 }, async () => {
    const quiet = await startDemo(program, ['--no-delivery']);
    const q = quiet.port;
    const opened = [];
    try {
      const refused = await request(q, { method: 'POST', path: '/publish',
        body: JSON.stringify({ channel: 'native/echo', message: 'to nobody' }) });
      assert.equal(refused.status, 503, refused.body);
      assert.equal(refused.body.trim(), 'the native side has not registered its delivery method');
      const socket = await openSocket(q, { hello: { label: 'quiet', channels: [] } });
      opened.push(socket);
      await poll('the socket\'s hello', () => socket.controls('hello').length === 1);
      socket.send({ op: 'publish', ref: 1, channel: 'native/echo', message: 'to nobody' });
      const answer = await poll('the refusal', () => socket.controls('refused')[0]);
      assert.equal(answer.status, 503, JSON.stringify(answer));

      // Nothing has left the ring yet: from 0 the replay starts at the first id, with no gap.
      const fromZero = await openStream(q, { query: '?label=zero',
        headers: { 'Last-Event-ID': '0' } });
      opened.push(fromZero);
      await poll('the replay from 0', () => messages(fromZero).length > 0);
      assert.equal(messages(fromZero)[0].id, 1);
      assert.ok(!fromZero.events.some((e) => e.event === 'dropped'));
      const zeroSocket = await openSocket(q, { hello: { label: 'zero', lastId: 0 } });
      opened.push(zeroSocket);
      await poll('the socket\'s replay from 0', () => zeroSocket.events().length > 0);
      assert.equal(zeroSocket.events()[0].id, 1, JSON.stringify(zeroSocket.items.slice(0, 3)));
      assert.deepEqual(zeroSocket.controls('dropped'), []);
      for (const each of opened.splice(0)) each.close();

      // 300 messages of 60 KB: the ring gives up its oldest to stay within its 16 MiB.
      const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
      const big = JSON.stringify({ channel: 't/fill', message: 'f'.repeat(60 * 1024) });
      for (let i = 0; i < 300; i += 8) {
        await Promise.all(Array.from({ length: 8 }, () => new Promise((resolve, reject) => {
          const req = http.request({ host: '127.0.0.1', port: q, method: 'POST', path: '/publish',
            agent, headers: { Authorization: `Bearer ${quiet.token}` } }, (res) => {
            res.resume();
            res.on('end', () => resolve(res.statusCode));
          });
          req.on('error', reject);
          req.end(big);
        })));
      }
      agent.destroy();
      const full = await stats(q);
      assert.ok(full.replayHeld < full.lastEventId, JSON.stringify(full));
      // A stream that resumes one event before the oldest the ring holds: a gap of one, told
      // before the next event that reaches it. The ring's oldest may move on between the
      // statistics and the stream's admission (the native program publishes meanwhile), which
      // widens the gap; a few tries find a gap of one.
      const told = [];
      for (let attempt = 0; attempt < 10 && !told.includes(1); attempt += 1) {
        const s = await stats(q);
        const oldest = s.lastEventId - s.replayHeld + 1;
        const stream = await openStream(q, { query: '?label=gap&channel=t%2Fgap',
          headers: { 'Last-Event-ID': String(oldest - 2) } });
        try {
          await poll('the gap stream\'s hello', () => stream.events.some((e) => e.event === 'hello'));
          const marker = await request(q, { method: 'POST', path: '/publish',
            body: JSON.stringify({ channel: 't/gap', message: `marker ${attempt}` }) });
          const { id } = JSON.parse(marker.body);
          await poll('the marker', () => messages(stream).some((e) => e.id === id));
          const drops = stream.events.filter((e) => e.event === 'dropped')
            .map((e) => JSON.parse(e.data).count);
          assert.equal(drops.length, 1, `a gap after ${oldest - 2} told as ${JSON.stringify(drops)}`);
          assert.ok(drops[0] >= 1, JSON.stringify(drops));
          told.push(drops[0]);
        } finally {
          stream.close();
        }
      }
      assert.ok(told.includes(1), `gaps told: ${told}`);
    } finally {
      for (const each of opened) each.close();
      assert.deepEqual(await stopDemo(quiet), { code: 0, signal: null });
    }
  });

test('an idle stream gets heartbeat comments', async () => {
  const idle = await follow('t/idle');
  await poll('a heartbeat', () => idle.raw.includes('\n: heartbeat\n'), { timeoutMs: 10000 });
});

test('streams beyond the client limit are refused with 503 until a slot frees',
  { timeout: 60000 }, async () => {
  for (const s of streams.splice(0)) s.close();
  await poll('no open streams', async () => (await stats(port)).clients.length === 0);
  const { maxClients } = await stats(port);
  const open = [];
  try {
    for (let i = 0; i < maxClients; i += 1) {
      const s = await openStream(port, { query: '?label=limit&channel=t/limit' });
      open.push(s);
      assert.equal(s.status, 200, `stream ${i}`);
    }
    // Opened as a stream, so that a stream admitted by mistake fails at once instead of waiting.
    const refused = await openStream(port, { query: '?label=limit&channel=t/limit' });
    refused.close();
    assert.equal(refused.status, 503);
    // A page and a POST are still served.
    assert.equal((await request(port, { path: '/' })).status, 200);
    open.pop().close();
    await poll('a slot to free', async () => (await stats(port)).clients.length === maxClients - 1);
    const admitted = await openStream(port, { query: '?label=limit&channel=t/limit' });
    open.push(admitted);
    assert.equal(admitted.status, 200);
  } finally {
    for (const s of open) s.close();
    // The service notices a closed stream at its next write, a heartbeat at the latest.
    await poll('the limit\'s streams to close', async () =>
      (await stats(port)).clients.every((c) => c.label !== 'limit'), { timeoutMs: 15000 });
  }
});

// A reader of the event stream that never reads: once its socket's buffers are full, its write
// takes nothing, and the idle timeout (10 s) ends the stream and frees its slot. 10 s more for a
// busy machine; an idle timeout ten times longer would keep it 100 s.
test('an event-stream reader that never reads loses its slot within about the idle timeout',
  { timeout: 90000 }, async () => {
    const find = async () => (await stats(port)).clients.find((c) => c.label === 'never-reads');
    const reader = await openStalledStream(port, 'never-reads');
    try {
      await poll('the reader to be blocked', async () => {
        const client = await find();
        return client && client.queuedBytes > 0;
      }, { timeoutMs: 20000, intervalMs: 100 });
      const blockedAt = Date.now();
      await poll('the reader to lose its slot', async () => !(await find()),
        { timeoutMs: 60000, intervalMs: 250 });
      const tookMs = Date.now() - blockedAt;
      assert.ok(tookMs < 20000, `the slot was freed ${tookMs} ms after the reader blocked`);
    } finally {
      reader.close();
    }
  });

test('a stalled client\'s queue stays within its bounds, and once it reads it is told every drop',
  { timeout: 90000 }, async () => {
    const { queueCapacity, queueBytes } = await stats(port);
    const find = async (label) => (await stats(port)).clients.find((c) => c.label === label);
    // Small messages fill the count first, large ones the bytes.
    const counted = await openStallableStream(port, '?label=stalled-count&channel=load');
    const big = await openStallableStream(port, '?label=stalled-bytes&channel=t/big');
    try {
      const seen = [];
      await poll('the counted queue to reach its bound', async () => {
        const client = await find('stalled-count');
        if (client) seen.push(client);
        return client && client.queued === queueCapacity && client.dropped > 0;
      }, { timeoutMs: 20000, intervalMs: 20 }).catch(async (e) => {
        throw new Error(`${e.message}; clients ${JSON.stringify((await stats(port)).clients)}`);
      });
      for (const c of seen) {
        assert.ok(c.queued <= queueCapacity && c.queuedBytes <= queueBytes, JSON.stringify(c));
      }
      // Read again well within the server's write timeout: the drops told add up to the count.
      counted.resume();
      const told = () => counted.events.filter((e) => e.event === 'dropped')
        .reduce((sum, e) => sum + JSON.parse(e.data).count, 0);
      await poll('the told drops to equal the counted ones', async () => {
        const client = await find('stalled-count');
        return client && client.dropped > 0 && client.dropped === told() && client.queued < 100;
      }, { timeoutMs: 20000, intervalMs: 100 });

      const message = 'b'.repeat(60 * 1024);
      for (let i = 0; i < 80; i += 1) {
        assert.equal((await post({ channel: 't/big', message })).status, 202);
        const client = await find('stalled-bytes');
        assert.ok(client.queuedBytes <= queueBytes && client.queued <= queueCapacity,
          JSON.stringify(client));
      }
      const full = await find('stalled-bytes');
      assert.ok(full.dropped > 0 && full.queuedBytes > queueBytes - 2 * 62 * 1024,
        JSON.stringify(full));
    } finally {
      counted.close();
      big.close();
    }
  });
