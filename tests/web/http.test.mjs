// The example web service at the HTTP level, as the native web demo runs it: what it serves, the
// stream's envelopes, the bridge's status that the native program publishes, replay after
// Last-Event-ID, heartbeats, every kind of bad input (each gets its error and changes nothing) and
// the client limit.
//
// Environment: VELMORA_WEB_DEMO, the native program.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { jniWarnings, openStream, poll, request, startDemo, stats, stopDemo } from './support.mjs';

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
    ['/', 'text/html; charset=utf-8'],
    ['/app.js', 'text/javascript; charset=utf-8'],
    ['/style.css', 'text/css; charset=utf-8'],
  ];
  for (const [path, type] of cases) {
    const response = await request(port, { path });
    assert.equal(response.status, 200, path);
    assert.equal(response.headers['content-type'], type, path);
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
  ];
  for (const c of cases) {
    const body = c.raw ?? { channel: 't/envelope', message: c.message, type: c.type };
    const response = await post(body);
    assert.equal(response.status, 202, response.body);
    const { id } = JSON.parse(response.body);
    const event = await poll(`event ${id}`, () => messages(stream).find((e) => e.id === id));
    assert.equal(event.raw.split('\n').filter((l) => l.startsWith('data:')).length, 1, event.raw);
    assert.deepEqual(JSON.parse(event.data), { channel: 't/envelope', ...c.expected });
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
    { name: 'unknown path', status: 404, send: () => request(port, { path: '/nothing' }) },
    { name: 'unknown path under a known one', status: 404,
      send: () => request(port, { path: '/publish/more', method: 'POST', body: '{}' }) },
    { name: 'wrong method', status: 405, send: () => request(port, { path: '/publish' }) },
    { name: 'foreign Host', status: 403,
      send: () => post({ channel: 't/bad' }, hostHeader('attacker.example')) },
    { name: 'Host that only starts like loopback', status: 403,
      send: () => post({ channel: 't/bad' }, hostHeader('127.0.0.1.attacker.example')) },
    { name: 'Host with a bad port', status: 403,
      send: () => post({ channel: 't/bad' }, hostHeader(`localhost:${port}x`)) },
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
  }
  // Only the one good message arrives, once the bad requests are all answered.
  const good = await post({ channel: 't/bad', message: 'the only one' });
  assert.equal(good.status, 202);
  await poll('the good message', () => messages(stream).length >= 1);
  assert.deepEqual(messages(stream).map((e) => JSON.parse(e.data).message), ['the only one']);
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

    // The load channel wraps the ring; resuming after event 1 leaves a gap.
    await poll('the ring to wrap', async () => (await stats(port)).lastEventId > 20000,
      { timeoutMs: 60000, intervalMs: 200 });
    const gapped = await follow('load', { headers: { 'Last-Event-ID': '1' } });
    await poll('the replayed load', () => messages(gapped).length > 100);
    const dropped = gapped.events.find((e) => e.event === 'dropped');
    assert.ok(dropped, 'a dropped event');
    const count = JSON.parse(dropped.data).count;
    const first = messages(gapped)[0].id;
    assert.ok(count > 0 && first >= 2 + count, `dropped ${count}, first replayed ${first}`);
    assert.ok(gapped.events.indexOf(dropped) < gapped.events.indexOf(messages(gapped)[0]));
    gapped.close();
  });

test('an idle stream gets heartbeat comments', async () => {
  const idle = await follow('t/idle');
  await poll('a heartbeat', () => idle.raw.includes('\n: heartbeat\n'), { timeoutMs: 10000 });
});

test('streams beyond the client limit are refused with 503 until a slot frees', async () => {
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
    const refused = await request(port, { path: '/events?channel=t/limit' });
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
  }
});
