// The example web service's WebSocket stream (/ws) at the protocol level, as the native web demo
// runs it: the token as the first message (a wrong, missing or late one closes with 1008 and takes
// no slot), the upgrade's Host, Origin and Sec-Fetch-Site guards, the same envelopes and ids as
// the event stream, resume after the last id with drops told, publishing and following channels
// over the socket, the client limit shared with the event stream (1013 with the delay, and 503 to
// a plain request), the message size limit, heartbeats, and a reader that stops reading.
//
// Environment: VELMORA_WEB_DEMO, the native program.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  jniWarnings, openSocket, openStalledSocket, openStream, poll, request, startDemo, stats,
  stopDemo,
} from './support.mjs';

const program = process.env.VELMORA_WEB_DEMO;
assert.ok(program, 'VELMORA_WEB_DEMO must be set');

let demo;
let port;
const sockets = [];

before(async () => {
  // A steady load, so that the replay ring wraps within a few seconds.
  demo = await startDemo(program, ['--check-jni', '--load', '5000']);
  port = demo.port;
});

after(async () => {
  for (const s of sockets) s.close();
  const end = await stopDemo(demo);
  assert.deepEqual(end, { code: 0, signal: null }, demo.stderr.join('\n'));
  assert.deepEqual(jniWarnings(demo), []);
});

// A socket past its hello, following the given channels (every channel when null).
async function follow(channels, hello = {}) {
  const socket = await openSocket(port, { hello: { label: 'socket-test',
    ...(channels ? { channels } : {}), ...hello } });
  sockets.push(socket);
  assert.equal(socket.status, 101, socket.head);
  await poll('the socket to say hello', () => socket.controls('hello').length === 1);
  return socket;
}

const post = (body) => request(port, { method: 'POST', path: '/publish',
  headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

test('a socket without the run\'s token first is closed with 1008 and takes no slot',
  { timeout: 60000 }, async () => {
    const wrong = demo.token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
    const cases = [
      ['a wrong token', { hello: { label: 'thief', token: wrong } }],
      ['no token', { hello: { label: 'thief', token: undefined } }],
      ['a token that is not a string', { hello: { label: 'thief', token: 7 } }],
      ['a publish first', { hello: { op: 'publish', channel: 't/thief', message: 'x' } }],
    ];
    for (const [name, options] of cases) {
      const socket = await openSocket(port, options);
      assert.equal(socket.status, 101, name);
      const closed = await poll(`${name} to be closed`, () => socket.closed, { timeoutMs: 10000 });
      assert.equal(closed.code, 1008, `${name}: ${JSON.stringify(closed)}`);
      assert.deepEqual(socket.items, [], `${name} got nothing`);
    }
    // Anything but the hello first: text that is not JSON, a binary message, a ping, a pong. The
    // close is the first and only frame the socket gets (no pong before it), with a fixed reason.
    for (const [name, send] of [['text that is not JSON', (s) => s.sendText('token')],
      ['a binary message', (s) => s.frame(2, Buffer.from('{}'))],
      ['a ping', (s) => s.frame(9, Buffer.from('are you there'))],
      ['a ping after a ping', (s) => { s.frame(9, Buffer.from('one')); s.frame(9, Buffer.from('two')); }],
      ['a pong', (s) => s.frame(10, Buffer.from('unasked'))]]) {
      const socket = await openSocket(port, { hello: null, answerPings: false });
      send(socket);
      const closed = await poll(`${name} to be closed`, () => socket.closed, { timeoutMs: 10000 });
      assert.deepEqual(closed, { code: 1008, reason: 'a hello with the run\'s token must come first' },
        name);
      assert.deepEqual(socket.opcodes, [8], `${name}: the frames the socket got`);
    }
    // No hello at all: closed once the token's time is up.
    const silent = await openSocket(port, { hello: null });
    const closed = await poll('the silent socket to be closed', () => silent.closed,
      { timeoutMs: 20000, intervalMs: 100 });
    assert.deepEqual(closed, { code: 1008, reason: 'the token must come first, within 5 s' });
    assert.deepEqual(silent.opcodes, [8]);
    assert.equal((await stats(port)).clients.filter((c) => c.label === 'thief').length, 0);
    // The same token in the hello opens the stream; the publish never happened.
    const good = await follow(['t/thief']);
    assert.equal(good.controls('hello')[0].client > 0, true);
  });

test('the upgrade is refused for a foreign Host or Origin and for another site\'s page',
  { timeout: 60000 }, async () => {
    const cases = [
      ['foreign Host', { Host: 'attacker.example' }],
      ['foreign Origin', { Origin: 'http://attacker.example' }],
      ['Origin of another port', { Origin: `http://127.0.0.1:${port + 1}` }],
      ['Sec-Fetch-Site cross-site', { 'Sec-Fetch-Site': 'cross-site' }],
      ['Sec-Fetch-Site same-site', { 'Sec-Fetch-Site': 'same-site' }],
    ];
    for (const [name, headers] of cases) {
      const socket = await openSocket(port, { headers, hello: { label: 'foreign' } });
      assert.equal(socket.status, 403, `${name}: ${socket.head}`);
    }
    const same = await openSocket(port, { headers: { Origin: `http://127.0.0.1:${port}`,
      'Sec-Fetch-Site': 'same-origin' }, hello: { label: 'same-origin', channels: [] } });
    sockets.push(same);
    assert.equal(same.status, 101);
    await poll('the same-origin socket to say hello', () => same.controls('hello').length === 1);
    assert.equal((await stats(port)).clients.filter((c) => c.label === 'foreign').length, 0);
  });

test('a socket gets the event stream\'s envelopes with the same ids', { timeout: 60000 },
  async () => {
    const socket = await follow(['t/same']);
    const stream = await openStream(port, { query: '?label=socket-test&channel=t%2Fsame' });
    try {
      await poll('the stream to say hello', () => stream.events.some((e) => e.event === 'hello'));
      const cases = [
        { message: 'line 1\r\nline 2', type: 'text/plain' },
        { message: '{"x":\n[1, 2]}', type: 'application/json' },
        { message: 'Grüße 🌍 \u2028', type: 'text/plain' },
      ];
      for (const c of cases) {
        const { id } = JSON.parse((await post({ channel: 't/same', ...c })).body);
        const fromSocket = await poll(`event ${id} on the socket`, () =>
          socket.events().find((e) => e.id === id));
        const fromStream = await poll(`event ${id} on the stream`, () =>
          stream.events.find((e) => e.id === id));
        assert.deepEqual(fromSocket, { id, ...JSON.parse(fromStream.data) });
      }
      // Every line of every message is one JSON object, U+2028 and U+2029 escaped.
      assert.ok(socket.texts.every((t) => t.split('\n').every((l) => l.startsWith('{'))));
      assert.ok(socket.texts.every((t) => !/[\u2028\u2029]/.test(t)), socket.texts.join('\n'));
    } finally {
      stream.close();
    }
  });

test('the hello tells the service\'s last id at admission: the first event follows it',
  { timeout: 60000 }, async () => {
    for (let i = 0; i < 5; i += 1) {
      // Every channel, so that the load's next event is the socket's first.
      const socket = await follow(null);
      const hello = socket.controls('hello')[0];
      await poll('an event', () => socket.events().length > 0, { timeoutMs: 10000 });
      assert.equal(socket.events()[0].id, hello.lastEventId + 1, JSON.stringify(hello));
      socket.close();
    }
  });

test('a socket resumes after its last id, and a gap it cannot fill is told as dropped',
  { timeout: 120000 }, async () => {
    const live = await follow(['t/resume']);
    const ids = [];
    for (const text of ['one', 'two', 'three']) {
      ids.push(JSON.parse((await post({ channel: 't/resume', message: text })).body).id);
    }
    await poll('three live messages', () => live.events().length === 3);
    const resumed = await follow(['t/resume'], { lastId: ids[0] });
    await poll('the replay', () => resumed.events().length === 2);
    assert.deepEqual(resumed.events().map((e) => [e.id, e.message]),
      [[ids[1], 'two'], [ids[2], 'three']]);
    assert.deepEqual(resumed.controls('dropped'), []);

    const { replayCapacity } = await stats(port);
    await poll('the ring to wrap', async () => (await stats(port)).lastEventId > 2 * replayCapacity,
      { timeoutMs: 60000, intervalMs: 200 });
    const gapped = await follow(null, { lastId: 1 });
    await poll('the replayed events', () => gapped.events().length > replayCapacity / 2,
      { timeoutMs: 30000 });
    const first = gapped.items.findIndex((i) => i.control === 'dropped');
    assert.ok(first >= 0, 'a dropped control');
    assert.ok(first < gapped.items.findIndex((i) => i.id !== undefined));
    // Ids rise by one, but for the gaps that a dropped control tells just before them.
    let expected = 2;
    for (const item of gapped.items) {
      if (item.control === 'dropped') expected += item.count;
      else if (item.id !== undefined) {
        assert.equal(item.id, expected, `event ${item.id} where ${expected} was due`);
        expected = item.id + 1;
      }
    }
    gapped.close();
  });

// A hello's lastId at or past the service's latest, up to the largest a long holds, leaves nothing
// to replay and no gap, as Last-Event-ID does on the event stream.
test('a hello whose lastId is past every id given, up to 2^63 - 1, drops nothing',
  { timeout: 60000 }, async () => {
    for (const lastId of [9223372036854775807, 9223372036854775000, 2 ** 62, 1e300]) {
      const socket = await follow(['load'], { lastId });
      const hello = socket.controls('hello')[0];
      await poll('live events', () => socket.events().length >= 20, { timeoutMs: 20000 });
      const client = (await stats(port)).clients.find((c) => c.id === hello.client);
      assert.ok(client, `client ${hello.client} in the statistics`);
      assert.equal(client.dropped, 0, `${lastId}: ${JSON.stringify(client)}`);
      assert.deepEqual(socket.controls('dropped'), [], String(lastId));
      assert.ok(socket.events()[0].id > hello.lastEventId, String(lastId));
      socket.close();
    }
  });

test('a socket publishes, to native code too, and each answer names its reference',
  { timeout: 60000 }, async () => {
    const socket = await follow(['t/publish', 'native/echo']);
    socket.send({ op: 'publish', ref: 1, channel: 't/publish', message: 'over the socket' });
    const published = await poll('the answer to ref 1', () =>
      socket.controls('published').find((c) => c.ref === 1));
    assert.equal(published.native, false);
    const event = await poll('the message', () => socket.events().find((e) => e.id === published.id));
    assert.deepEqual(event, { id: published.id, channel: 't/publish', type: 'text/plain',
      message: 'over the socket' });

    socket.send({ op: 'publish', ref: 2, channel: 'native/echo', message: 'to native' });
    const answer = await poll('the echo', () => socket.events().find((e) =>
      e.channel === 'native/echo' && e.message.text === 'to native'));
    assert.equal(answer.message.handler, 'echo-handler');
    await poll('the answer to ref 2', () => socket.controls('published').find((c) => c.ref === 2));
    assert.equal(socket.controls('published').find((c) => c.ref === 2).native, true);

    // Bad requests are refused with the POST's statuses and change nothing.
    const bad = [
      [3, { op: 'publish', ref: 3, message: 'no channel' }, 400],
      [4, { op: 'publish', ref: 4, channel: 't/publish', message: 5 }, 400],
      [5, { op: 'jump', ref: 5 }, 400],
      [6, { op: 'follow', ref: 6, channels: 't/publish' }, 400],
    ];
    for (const [ref, message, status] of bad) {
      socket.send(message);
      const refused = await poll(`the refusal of ref ${ref}`, () =>
        socket.controls('refused').find((c) => c.ref === ref));
      assert.equal(refused.status, status, JSON.stringify(refused));
    }
    assert.equal(socket.events().filter((e) => e.channel === 't/publish').length, 1);
  });

test('a socket follows and leaves channels at run time', { timeout: 60000 }, async () => {
  const socket = await follow(['t/a']);
  const send = async (channel, message) =>
    JSON.parse((await post({ channel, message })).body).id;
  await send('t/b', 'before');
  socket.send({ op: 'follow', channels: ['t/b'] });
  // A round trip over the socket orders the follow before the next publication.
  socket.send({ op: 'publish', ref: 1, channel: 't/a', message: 'marker 1' });
  await poll('marker 1', () => socket.controls('published').some((c) => c.ref === 1));
  await send('t/b', 'after follow');
  socket.send({ op: 'leave', channels: ['t/a'] });
  socket.send({ op: 'publish', ref: 2, channel: 't/b', message: 'marker 2' });
  await poll('marker 2', () => socket.events().some((e) => e.message === 'marker 2'));
  await send('t/a', 'after leave');
  const last = await send('t/b', 'last');
  await poll('the last message', () => socket.events().some((e) => e.id === last));
  assert.deepEqual(socket.events().map((e) => [e.channel, e.message]), [
    ['t/a', 'marker 1'], ['t/b', 'after follow'], ['t/b', 'marker 2'], ['t/b', 'last']]);
});

test('an idle socket gets a heartbeat every second', { timeout: 30000 }, async () => {
  const socket = await follow(['t/idle']);
  await poll('three heartbeats', () => socket.controls('heartbeat').length >= 3,
    { timeoutMs: 15000 });
});

test('a message over the size of a POST body closes the socket with 1009', { timeout: 30000 },
  async () => {
    const socket = await follow(['t/big']);
    socket.send({ op: 'publish', ref: 1, channel: 't/big', message: 'x'.repeat(65 * 1024) });
    const closed = await poll('the socket to be closed', () => socket.closed, { timeoutMs: 10000 });
    assert.equal(closed.code, 1009, JSON.stringify(closed));
    assert.deepEqual(socket.controls('published'), []);
  });

// One frame as a client would write it, with every bit given: FIN, the reserved bits (RSV1 is
// 0x40), the opcode, and a mask unless `masked` is false.
function rawFrame({ fin = true, rsv = 0, opcode, payload = Buffer.alloc(0), masked = true }) {
  const length = payload.length;
  const first = (fin ? 0x80 : 0) | rsv | opcode;
  const maskBit = masked ? 0x80 : 0;
  let header;
  if (length < 126) header = Buffer.from([first, maskBit | length]);
  else if (length < 65536) header = Buffer.from([first, maskBit | 126, length >> 8, length & 0xff]);
  else {
    header = Buffer.alloc(10);
    header[0] = first;
    header[1] = maskBit | 127;
    header.writeBigUInt64BE(BigInt(length), 2);
  }
  if (!masked) return Buffer.concat([header, payload]);
  const mask = Buffer.from([0x11, 0x22, 0x33, 0x44]);
  const out = Buffer.from(payload);
  for (let i = 0; i < out.length; i += 1) out[i] ^= mask[i % 4];
  return Buffer.concat([header, mask, out]);
}

// The frames that break the protocol after a good hello, each with the one close code it must
// get: Jetty's for the protocol (1002), data it does not take (1003), text that is not UTF-8
// (1007) and a message too large (1009), each with the service's own fixed reason.
const BAD_FRAMES = [
  ['an unmasked frame', 1002, () => rawFrame({ opcode: 1, payload: Buffer.from('{}'), masked: false })],
  ['a reserved bit set', 1002, () => rawFrame({ opcode: 1, rsv: 0x40, payload: Buffer.from('{}') })],
  ['a reserved opcode', 1002, () => rawFrame({ opcode: 3, payload: Buffer.from('x') })],
  ['a fragmented ping', 1002, () => rawFrame({ opcode: 9, fin: false, payload: Buffer.from('x') })],
  ['a ping over 125 bytes', 1002, () => rawFrame({ opcode: 9, payload: Buffer.alloc(126, 0x70) })],
  ['a continuation with nothing to continue', 1002,
    () => rawFrame({ opcode: 0, payload: Buffer.from('{}') })],
  ['text that is not UTF-8', 1007, () => rawFrame({ opcode: 1, payload: Buffer.from([0x7b, 0xc3, 0x28, 0x7d]) })],
  ['a message over 64 KiB', 1009, () => rawFrame({ opcode: 1, payload: Buffer.alloc(64 * 1024 + 1, 0x20) })],
  ['a binary message', 1003, () => rawFrame({ opcode: 2, payload: Buffer.from('{}') })],
];
const FIXED_REASONS = { 1002: 'protocol error', 1003: 'text messages only', 1007: 'invalid UTF-8',
  1009: 'message too large' };

test('each frame that breaks the protocol gets its own close code and a fixed reason, every time',
  { timeout: 180000 }, async () => {
    const seen = new Map(BAD_FRAMES.map(([name]) => [name, []]));
    for (let round = 0; round < 10; round += 1) {
      await Promise.all(BAD_FRAMES.map(async ([name, , make]) => {
        const socket = await follow([]);
        try {
          socket.socket.write(make());
          const closed = await poll(`${name} to be closed`, () => socket.closed,
            { timeoutMs: 15000 });
          seen.get(name).push(`${closed.code} ${closed.reason}`);
        } finally {
          socket.close();
        }
      }));
    }
    for (const [name, code] of BAD_FRAMES) {
      assert.deepEqual([...new Set(seen.get(name))], [`${code} ${FIXED_REASONS[code]}`], name);
    }
  });

test('a client\'s normal close is answered with the same code, every time', { timeout: 120000 },
  async () => {
    // The race this guards against (the stream's own end against Jetty's answer) is lost now and
    // then, not every time: forty closes, ten at once, while events flow to each socket.
    const answers = [];
    for (let round = 0; round < 4; round += 1) {
      answers.push(...await Promise.all(Array.from({ length: 10 }, async () => {
        const socket = await follow(['load']);
        await poll('an event', () => socket.events().length > 0, { timeoutMs: 10000 });
        const payload = Buffer.concat([Buffer.from([0x03, 0xe8]), Buffer.from('bye')]);
        socket.socket.write(rawFrame({ opcode: 8, payload }));
        const closed = await poll('the answer to the close', () => socket.closed,
          { timeoutMs: 10000 });
        socket.close();
        return closed.code;
      })));
    }
    assert.deepEqual([...new Set(answers)], [1000]);
  });

test('sockets and streams share the client limit; a refused socket is told when to come back',
  { timeout: 120000 }, async () => {
    for (const s of sockets.splice(0)) s.close();
    await poll('no open clients', async () => (await stats(port)).clients.length === 0,
      { timeoutMs: 15000 });
    const { maxClients } = await stats(port);
    const open = [];
    try {
      for (let i = 0; i < maxClients; i += 1) {
        const s = i % 2 === 0
          ? await openStream(port, { query: '?label=limit&channel=t/limit' })
          : await openSocket(port, { hello: { label: 'limit', channels: ['t/limit'] } });
        open.push(s);
      }
      await poll('every slot to be taken', async () =>
        (await stats(port)).clients.length === maxClients, { timeoutMs: 15000 });
      const refused = await openSocket(port, { hello: { label: 'refused' } });
      const closed = await poll('the refusal', () => refused.closed, { timeoutMs: 10000 });
      assert.equal(closed.code, 1013, JSON.stringify(closed));
      const reason = JSON.parse(closed.reason);
      assert.ok(reason.retryAfterMs >= 1000, closed.reason);
      assert.match(reason.why, /too many clients/);
      // A plain request of /ws, as a browser's client makes when its socket fails to open.
      const plain = await request(port, { path: '/ws' });
      assert.equal(plain.status, 503, plain.body);
      assert.ok(Number(plain.headers['retry-after']) >= 1);
      assert.equal((await request(port, { path: '/ws', token: false })).status, 403);

      open.pop().close();
      await poll('a slot to free', async () =>
        (await stats(port)).clients.length === maxClients - 1, { timeoutMs: 15000 });
      assert.equal((await request(port, { path: '/ws' })).status, 426);
      const admitted = await openSocket(port, { hello: { label: 'limit', channels: [] } });
      open.push(admitted);
      await poll('the admitted socket to say hello', () => admitted.controls('hello').length === 1);
    } finally {
      for (const s of open) s.close();
      await poll('the limit\'s clients to close', async () =>
        (await stats(port)).clients.every((c) => c.label !== 'limit'), { timeoutMs: 15000 });
    }
  });

test('a socket that stops reading loses messages within its bounds, and then its socket',
  { timeout: 120000 }, async () => {
    const { queueCapacity, queueBytes } = await stats(port);
    const find = async () => (await stats(port)).clients.find((c) => c.label === 'stalled-ws');
    const stalled = await openStalledSocket(port, { label: 'stalled-ws', channels: ['load'] });
    try {
      const seen = [];
      await poll('the stalled socket to lose messages', async () => {
        const client = await find();
        if (client) seen.push(client);
        return client && client.dropped > 0;
      }, { timeoutMs: 30000, intervalMs: 50 });
      for (const c of seen) {
        assert.ok(c.queued <= queueCapacity && c.queuedBytes <= queueBytes, JSON.stringify(c));
      }
      // The write it does not take ends the socket after the idle timeout (10 s).
      await poll('the stalled socket to be closed', async () => !(await find()),
        { timeoutMs: 40000, intervalMs: 250 });
    } finally {
      stalled.close();
    }
  });
