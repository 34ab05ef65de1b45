// The example web service under hostile local clients, each tried in turn on one running demo:
// requests without the token (one refusal per connection, and slow readers of the page's files
// beside an honest page load), a flood of large POSTs, thousands of requests abandoned half-way
// through their headers and a few that trickle theirs, and stalled readers of channels of their
// own. After each the service must still serve the page, a stream and a native handler's answer,
// its descriptors must be back near where they started, and its heap after a full collection
// within its budget. Loopback only; every wait is bounded.
//
// Environment: VELMORA_WEB_DEMO, the native program. The abandoned requests need about 2,100
// descriptors in this process: CTest runs it with a raised limit, and it skips that case, saying
// why, where the limit cannot be raised so far.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { after, before, test } from 'node:test';

import {
  demoReport, descriptors, openSocket, openStallableStream, openStream, pageLoadMs, poll, request,
  runHelper, startDemo, stats, stopDemo,
} from './support.mjs';

const program = process.env.VELMORA_WEB_DEMO;
assert.ok(program, 'VELMORA_WEB_DEMO must be set');

// What the heap in use after a full collection may reach: the events' budget (16 MiB of replay
// ring and 16 MiB of queues) and what Jetty and the JVM hold besides, half of the demo's heap.
const HEAP_LIMIT_KIB = 64 * 1024;
// Descriptors the service may hold beyond those it started with once the clients are gone.
const DESCRIPTOR_SLACK = 24;

let demo;
let port;
let baseDescriptors;

before(async () => {
  demo = await startDemo(program, ['--load', '20000', '--load-paused']);
  port = demo.port;
  await poll('the service to settle', async () => (await stats(port)).lastEventId > 5);
  baseDescriptors = descriptors(demo.child.pid);
});

after(async () => {
  const end = await stopDemo(demo);
  assert.deepEqual(end, { code: 0, signal: null }, demo.stderr.join('\n'));
  assert.deepEqual(demo.stderr.filter((l) => /OutOfMemoryError|internal error/.test(l)), []);
});

// The checks after each take-down: the page, a stream and an echo answer are served, the
// descriptors come back and the heap is within its limit.
async function assertServing(what) {
  const page = await request(port, { path: '/', token: false });
  assert.equal(page.status, 200, `${what}: the page`);
  const stream = await openStream(port, { query: '?label=check&channel=native%2Fecho' });
  try {
    assert.equal(stream.status, 200, `${what}: a stream`);
    const text = `still serving after ${what} ${Date.now()}`;
    const sent = await request(port, { method: 'POST', path: '/publish',
      body: JSON.stringify({ channel: 'native/echo', message: text }) });
    assert.equal(sent.status, 202, `${what}: ${sent.body}`);
    await poll(`the echo after ${what}`, () => stream.events.some((e) => e.event === 'message' &&
      JSON.parse(e.data).message.text === text), { timeoutMs: 10000 });
  } finally {
    stream.close();
  }
  await poll(`the descriptors to come back after ${what}`, () =>
    descriptors(demo.child.pid) <= baseDescriptors + DESCRIPTOR_SLACK, { timeoutMs: 15000 })
    .catch((e) => {
      throw new Error(`${e.message}: ${descriptors(demo.child.pid)} against ${baseDescriptors}`);
    });
  const { heapAfterGcKiB } = await demoReport(demo);
  console.log(`after ${what}: heap after GC ${heapAfterGcKiB} KiB, ` +
    `descriptors ${descriptors(demo.child.pid)} (${baseDescriptors} at start)`);
  assert.ok(heapAfterGcKiB <= HEAP_LIMIT_KIB, `${what}: heap after GC ${heapAfterGcKiB} KiB`);
}

// Runs `count` jobs made by `make(i)`, at most `width` at once.
async function inParallel(count, width, make) {
  let next = 0;
  const results = [];
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < count) {
      const i = next++;
      results[i] = await make(i);
    }
  }));
  return results;
}

test('requests without the token are refused before any work', { timeout: 60000 }, async () => {
  const big = JSON.stringify({ channel: 't/thief', message: 'x'.repeat(60000) });
  const kinds = [
    () => request(port, { path: '/events?label=thief', token: false }),
    () => request(port, { method: 'POST', path: '/publish', body: big, token: false }),
    () => request(port, { path: '/api/stats', token: false }),
    () => request(port, { path: '/events?label=thief&token=0', token: false }),
  ];
  const before = (await stats(port)).lastEventId;
  const statuses = await inParallel(2000, 32, (i) => kinds[i % kinds.length]().then((r) => r.status));
  assert.deepEqual([...new Set(statuses)], [403]);
  const now = await stats(port);
  assert.equal(now.clients.filter((c) => c.label === 'thief').length, 0);
  // Only the native program's own messages were published meanwhile, none on t/thief.
  assert.ok(now.lastEventId >= before);
  await assertServing('2,000 requests without the token');
});

test('a flood of large POSTs leaves the service within its memory budget', { timeout: 120000 },
  async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
    const body = JSON.stringify({ channel: 't/flood', message: 'f'.repeat(65000) });
    const post = () => new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/publish', agent,
        headers: { Authorization: `Bearer ${demo.token}`, 'Content-Type': 'application/json' } },
      (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
      req.setTimeout(20000, () => req.destroy(new Error('POST timed out')));
      req.on('error', reject);
      req.end(body);
    });
    // A reader that follows the flood, so that its queue holds the large events too. It never
    // reads, so the service closes it once it has taken nothing for the idle timeout (10 s), and on
    // a loaded machine the flood can outlast that: the figures are read every 250 POSTs while the
    // flood goes on, and the reader's for as long as it is there.
    const reader = await openStallableStream(port, '?label=flood-reader&channel=t%2Fflood');
    try {
      const seen = [];
      const statuses = await inParallel(2500, 16, async (i) => {
        const status = await post();
        if (i % 250 === 249) seen.push(await stats(port));
        return status;
      });
      assert.deepEqual([...new Set(statuses)], [202]);
      seen.push(await stats(port));
      for (const s of seen) {
        assert.ok(s.replayBytesHeld <= s.replayBytes, JSON.stringify(s));
        const client = s.clients.find((c) => c.label === 'flood-reader');
        assert.ok(!client || client.queuedBytes <= s.queueBytes, JSON.stringify(client));
      }
      assert.ok(seen.some((s) => s.clients.some((c) => c.label === 'flood-reader' && c.dropped > 0)),
        `the flood reader lost no events while it was there: ${JSON.stringify(seen.at(-1))}`);
    } finally {
      reader.close();
      agent.destroy();
    }
    await assertServing('2,500 POSTs of 65 KB');
  });

test('sockets that never give the token, or a wrong one, hold no slot and are closed',
  { timeout: 120000 }, async () => {
    const wrong = demo.token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
    // 300 sockets that give a wrong token, each closed at once; then 300 that say nothing: 64
    // may wait for their token, and each one more makes the one that waited longest give way.
    const wrongs = await inParallel(300, 32, async () => {
      const s = await openSocket(port, { hello: { label: 'thief', token: wrong } });
      await poll('the wrong token\'s close', () => s.closed, { timeoutMs: 10000 });
      return s.closed.code;
    });
    assert.deepEqual([...new Set(wrongs)], [1008]);
    const silent = await inParallel(300, 300, () => openSocket(port, { hello: null }));
    assert.deepEqual([...new Set(silent.map((s) => s.status))], [101]);
    // A page whose socket gave way asks a plain GET of /ws why, and is told the same.
    const asked = await request(port, { path: '/ws' });
    assert.equal(asked.status, 503, asked.body);
    assert.equal(asked.headers['retry-after'], '2');
    const replaced = await poll('a socket that gave way', () =>
      silent.find((s) => s.closed && s.closed.code === 1013));
    assert.equal(asked.body.trim(), JSON.parse(replaced.closed.reason).why);
    const now = await stats(port);
    assert.ok(now.socketsWaiting <= 64, `${now.socketsWaiting} waiting`);
    assert.equal(now.clients.filter((c) => c.transport === 'ws').length, 0);
    await poll('the silent sockets to be closed', () => silent.every((s) => s.closed),
      { timeoutMs: 20000, intervalMs: 100 });
    // The ones that gave way were told to come back later; the last 64 ran out of time.
    const codes = silent.map((s) => s.closed.code);
    assert.deepEqual([...new Set(codes)].sort(), [1008, 1013]);
    assert.ok(codes.filter((c) => c === 1013).length >= 300 - 64, codes.join());
    await assertServing('600 sockets without the token');
  });

// Runs one flooding socket (flooding_socket.py), with the token when `hello` is true; resolves to
// its report.
function flood({ hello, seconds, pingsPerSecond = 0, read = 'never' }) {
  return runHelper('flooding_socket.py', { port, token: hello ? demo.token : null, seconds,
    pingsPerSecond, read });
}

// Each socket pings until the service ends it, or for 30 s. What the service promises is in
// bytes, not in time: before the hello the first ping is answered by the close and the
// connection ends within the close's grace of 1 s; after it, pongs are answered while at most
// 8 KiB of them wait to be sent (beyond what the connection's buffers hold), and past that the
// connection is dropped. How soon that comes depends on how fast the service reads the pings, and
// a starved service reads them late: on two busy cores a socket that pinged for 10 s had 14,000
// of them taken by the connection and was not yet ended. So the end is awaited for 30 s, and the
// bytes are judged where they are held: the heap after a full collection while the sockets ping
// may hold at most each socket's 8 KiB of pongs, the buffers of its connection and what a
// collection leaves, beyond what it held before.
const FLOOD_SECONDS = 30;
const HEAP_PER_FLOODING_SOCKET_KIB = 8 + 256;
const HEAP_SLACK_KIB = 4 * 1024;

const FLOODS = [
  ['three sockets that flood pings before any hello and never read', { hello: false }, 3],
  ['three sockets that flood pings after their hello and never read', { hello: true }, 3],
  ['a socket that pings at 1 MiB/s before any hello', { hello: false, pingsPerSecond: 8000 }, 1],
  ['a socket that pings at 1 MiB/s after its hello and never reads',
    { hello: true, pingsPerSecond: 8000 }, 1],
  ['a socket that floods pings after its hello and reads its pongs slowly',
    { hello: true, read: 'slow' }, 1],
];

for (const [name, settings, count] of FLOODS) {
  test(`${name}: the service ends them and keeps serving`, { timeout: 120000 }, async () => {
    const before = (await demoReport(demo)).heapAfterGcKiB;
    let during = null;
    const flooding = Promise.all(Array.from({ length: count }, () =>
      flood({ ...settings, seconds: FLOOD_SECONDS })));
    // The heap while they ping (or just after the service ended them).
    await new Promise((resolve) => setTimeout(resolve, 700));
    during = (await demoReport(demo)).heapAfterGcKiB;
    const reports = await flooding;
    console.log(`${name}: heap after GC ${before} KiB before, ${during} KiB during; ` +
      JSON.stringify(reports));
    for (const report of reports) {
      assert.equal(report.status, 101, JSON.stringify(report));
      assert.ok(report.endedAfterMs !== null, `not ended: ${JSON.stringify(report)}`);
    }
    assert.ok(during <= before + count * HEAP_PER_FLOODING_SOCKET_KIB + HEAP_SLACK_KIB,
      `heap after GC ${during} KiB while ${count} sockets pinged, ${before} KiB before`);
    await assertServing(name);
  });
}

// Runs `count` loops of `once(isRunning)` until the function it gives is called, which waits for
// every loop to end.
function untilStopped(count, once) {
  let running = true;
  const isRunning = () => running;
  const loops = Array.from({ length: count }, async () => {
    while (running) await once(isRunning);
  });
  return async () => {
    running = false;
    await Promise.all(loops);
  };
}

// A silent socket that opens again as soon as it ends, until stopped.
function silentSockets(count) {
  return untilStopped(count, async (isRunning) => {
    const socket = await openSocket(port, { hello: null }).catch(() => null);
    if (!socket) return;
    await poll('a silent socket\'s end', () => !isRunning() || socket.closed,
      { timeoutMs: 30000, intervalMs: 20 });
    socket.close();
  });
}

// A socket that gives a hello without the token one byte every 500 ms, and opens again once it
// ends, until stopped.
function slowHellos(count) {
  const text = Buffer.from(JSON.stringify({ op: 'hello', token: 'x'.repeat(32), label: 'slow' }));
  const mask = Buffer.from([1, 2, 3, 4]);
  const masked = Buffer.from(text.map((b, i) => b ^ mask[i % 4]));
  return untilStopped(count, async (isRunning) => {
    const socket = await openSocket(port, { hello: null }).catch(() => null);
    if (!socket) return;
    socket.socket.write(Buffer.concat([Buffer.from([0x81, 0x80 | text.length]), mask]));
    let i = 0;
    const timer = setInterval(() => {
      if (i < masked.length && !socket.socket.destroyed) socket.socket.write(masked.subarray(i, i + 1));
      i += 1;
    }, 500);
    await poll('a slow hello\'s end', () => !isRunning() || socket.closed,
      { timeoutMs: 30000, intervalMs: 20 });
    clearInterval(timer);
    socket.close();
  });
}

// What "within a few seconds" allows: an honest client may meet a refusal or two (it then waits
// the 2 s it is told) and a busy machine's delays; the attacks held it out for 40 s and more.
const HONEST_WITHIN_MS = 10000;

const CROWDS = [
  ['64 silent sockets that reopen as they end', () => silentSockets(64)],
  ['1,000 slow hellos without the token', () => slowHellos(1000)],
];

for (const [name, attack] of CROWDS) {
  test(`${name} do not keep an honest client out`, { timeout: 180000 }, async () => {
    const stop = attack();
    let report;
    try {
      await poll('64 sockets waiting', async () => (await stats(port)).socketsWaiting >= 60,
        { timeoutMs: 30000 });
      // The honest client runs in a process of its own, as a page's browser does, so that the
      // attackers' work in this one does not hold up its hello.
      report = await runHelper('honest_socket.py', { port, token: demo.token, giveUpMs: 30000 });
    } finally {
      await stop();
    }
    console.log(`an honest client among ${name}: ${JSON.stringify(report)}`);
    assert.ok(report.tookMs !== null && report.tookMs < HONEST_WITHIN_MS, JSON.stringify(report));
    await assertServing(name);
  });
}

// The soft limit of open files of this process.
function descriptorLimit() {
  const line = fs.readFileSync('/proc/self/limits', 'utf8').split('\n')
    .find((l) => l.startsWith('Max open files'));
  return Number(line.split(/\s+/)[3]);
}

// A connection that sends `text` and then nothing, or trickles it a byte every `trickleMs`;
// resolves, once the server closes it, to the milliseconds it stayed open after connecting, or to
// -1 when it could not connect. The client itself gives up after `giveUpMs`.
function abandoned(text, { head = '', trickleMs = 0, giveUpMs = 60000 } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let opened = 0;
    let timer;
    const giveUp = setTimeout(() => socket.destroy(), giveUpMs);
    socket.on('close', () => clearTimeout(giveUp));
    socket.on('connect', () => {
      opened = Date.now();
      if (head) socket.write(head);
      if (trickleMs === 0) {
        socket.write(text);
        return;
      }
      let i = 0;
      timer = setInterval(() => {
        if (!socket.destroyed) socket.write(text[i % text.length]);
        i += 1;
      }, trickleMs);
    });
    socket.on('data', () => {});
    socket.on('error', () => {});
    socket.on('close', () => {
      clearInterval(timer);
      resolve(opened ? Date.now() - opened : -1);
    });
  });
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

// What the service promises a page while clients without the token do their worst: it loads in at
// most twice its time without them, or 100 ms, whichever is more.
const PAGE_LOAD_FLOOR_MS = 100;

test('a client without the token gets one refusal per connection and nothing more',
  { timeout: 30000 }, async () => {
    // Twenty requests in one write, read to the end: one answer, then the service's close.
    const text = `GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`.repeat(20);
    const received = await new Promise((resolve, reject) => {
      const socket = net.connect(port, '127.0.0.1', () => socket.write(text));
      let data = '';
      socket.setEncoding('latin1');
      socket.setTimeout(15000, () => socket.destroy(new Error('not closed within 15 s')));
      socket.on('data', (chunk) => { data += chunk; });
      socket.on('error', reject);
      socket.on('close', () => resolve(data));
    });
    const answers = received.match(/^HTTP\/1\.1 \d+/gm) || [];
    assert.deepEqual(answers, ['HTTP/1.1 403'], received.slice(0, 400));
    await assertServing('twenty requests in one write without the token');
  });

test('150 slow readers without the token do not slow an honest page load', { timeout: 180000 },
  async () => {
    const before = [];
    for (let i = 0; i < 7; i += 1) before.push(await pageLoadMs(port));
    // Each asks, in one write, for forty of the page's largest files (600 KB, more than its
    // buffers hold) and then never reads; the service ends a connection that takes nothing for
    // its idle timeout (10 s), and the helper opens another at once.
    const attack = runHelper('slow_readers.py', { port, connections: 150, seconds: 8,
      paths: ['/app.js', '/velmora-client.js', '/figures.js'], pipelined: 40 });
    await new Promise((resolve) => setTimeout(resolve, 3000));
    const during = [];
    for (let i = 0; i < 7; i += 1) during.push(await pageLoadMs(port));
    const heldDescriptors = descriptors(demo.child.pid);
    const report = await attack;
    const round = (values) => values.map((v) => Math.round(v * 10) / 10);
    console.log(`an honest page load: ${round(before)} ms before (median ${round([median(before)])}), ` +
      `${round(during)} ms among 150 slow readers; ${heldDescriptors} descriptors during; ` +
      JSON.stringify(report));
    assert.ok(report.opened >= 150, JSON.stringify(report));
    // Every load during the attack, against the usual time of one without it.
    assert.ok(Math.max(...during) <= Math.max(2 * median(before), PAGE_LOAD_FLOOR_MS),
      `an honest page load took ${round(during)} ms among slow readers, ${round(before)} ms before`);
    await assertServing('150 slow readers without the token');
  });

// A request header that is still coming at the deadline's first check (5 s after the connection
// opened) but ends before its second (10 s) is answered: it ends at 7.5 s, 2.5 s from either check.
test('a header that straddles the first check but ends before the deadline is answered',
  { timeout: 60000 }, async () => {
    const answer = await new Promise((resolve, reject) => {
      const socket = net.connect(port, '127.0.0.1');
      let received = '';
      socket.setEncoding('utf8');
      socket.on('connect', () => {
        socket.write(`GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`);
        setTimeout(() => {
          if (!socket.destroyed) {
            socket.write(`Authorization: Bearer ${demo.token}\r\nConnection: close\r\n\r\n`);
          }
        }, 7500);
      });
      socket.on('data', (chunk) => { received += chunk; });
      socket.on('error', reject);
      socket.on('close', () => resolve(received));
    });
    assert.match(answer, /^HTTP\/1\.1 200 /, answer.slice(0, 200));
  });

// Stalled readers hold bytes; `label`'s reader follows `channel`. Resolves once it is admitted.
async function stalledReader(label, channel) {
  const reader = await openStallableStream(port, `?label=${label}&channel=${encodeURIComponent(channel)}`);
  await poll(`${label} to be admitted`, async () =>
    (await stats(port)).clients.some((c) => c.label === label));
  return reader;
}

const largePost = (channel) => request(port, { method: 'POST', path: '/publish',
  body: JSON.stringify({ channel, message: 'e'.repeat(60 * 1024) }) });

test('over the queues\' total bound, the client that holds the most loses, never a smaller one',
  { timeout: 60000 }, async () => {
    const readers = [];
    try {
      // The small one first, so that it heads the list of clients; its own large messages fill
      // its socket's buffers and leave some bytes waiting in its queue.
      readers.push(await stalledReader('evict-small', 'e/small'));
      for (let i = 0; i < 6; i += 1) assert.equal((await largePost('e/small')).status, 202);
      // Five readers of another channel, each up to its own 4 MiB: 20 MiB, over the 16 MiB that
      // all queues may hold together.
      for (let i = 0; i < 5; i += 1) readers.push(await stalledReader(`evict-big-${i}`, 'e/big'));
      const before = (await stats(port)).clients.find((c) => c.label === 'evict-small');
      assert.ok(before.queuedBytes > 0, JSON.stringify(before));
      for (let i = 0; i < 80; i += 1) assert.equal((await largePost('e/big')).status, 202);
      const s = await stats(port);
      const small = s.clients.find((c) => c.label === 'evict-small');
      const big = s.clients.filter((c) => c.label.startsWith('evict-big-'));
      assert.ok(s.allQueuesBytesHeld <= s.allQueuesBytes + 6 * (64 * 1024 + 1024),
        `${s.allQueuesBytesHeld} held`);
      assert.ok(big.every((c) => c.dropped > 0), JSON.stringify(big));
      assert.equal(small.dropped, 0, JSON.stringify(small));
      assert.equal(small.queuedBytes, before.queuedBytes, JSON.stringify(small));
    } finally {
      for (const r of readers) r.close();
    }
    await poll('the readers to be gone', async () => (await stats(port)).clients
      .every((c) => !c.label.startsWith('evict-')), { timeoutMs: 15000 });
  });

test('stalled readers that go away while a batch is being written give back every byte',
  { timeout: 90000 }, async () => {
    const held = [];
    for (let round = 0; round < 3; round += 1) {
      const readers = [];
      for (let i = 0; i < 3; i += 1) readers.push(await stalledReader(`in-flight-${i}`, 'e/flight'));
      for (let i = 0; i < 20; i += 1) assert.equal((await largePost('e/flight')).status, 202);
      const s = await stats(port);
      assert.ok(s.clients.filter((c) => c.label.startsWith('in-flight-'))
        .every((c) => c.queuedBytes > 0), JSON.stringify(s.clients));
      for (const r of readers) r.close();
      await poll('the readers to be gone', async () => (await stats(port)).clients
        .every((c) => !c.label.startsWith('in-flight-')), { timeoutMs: 15000 });
      // No client is left to hold anything.
      held.push((await stats(port)).allQueuesBytesHeld);
    }
    assert.deepEqual(held, [0, 0, 0]);
  });

test('requests abandoned half-way through their headers, and trickled ones, are closed',
  { timeout: 150000 }, async (t) => {
    const half = `GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Half: `;
    // Trickled: a byte every 400 ms, well inside the idle timeout, of a header that never ends.
    const trickled = Array.from({ length: 3 }, () =>
      abandoned(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Slow: ${'s'.repeat(8000)}`,
        { trickleMs: 400, giveUpMs: 20000 }));
    // A body that trickles in likewise, after a header sent at once.
    const slowBody = abandoned('b'.repeat(60000), { head: `POST /publish HTTP/1.1\r\n` +
      `Host: 127.0.0.1:${port}\r\nAuthorization: Bearer ${demo.token}\r\n` +
      'Content-Length: 60000\r\n\r\n', trickleMs: 400, giveUpMs: 60000 });
    const trickledFor = await Promise.all(trickled);
    // A header may take two checks of 5 s; 5 s more for a busy machine.
    for (const ms of trickledFor) assert.ok(ms > 0 && ms < 15000, `header trickled for ${ms} ms`);
    // A body must have come within 30 s of its header's end; 15 s more for a busy machine.
    const bodyFor = await slowBody;
    assert.ok(bodyFor > 0 && bodyFor < 45000, `body trickled for ${bodyFor} ms`);

    const needed = 2100;
    if (descriptorLimit() < needed) {
      t.skip(`2,000 abandoned requests need ${needed} descriptors in this process and the limit ` +
        `is ${descriptorLimit()}: run it as CTest does, with ulimit -n raised`);
      await assertServing('trickled requests');
      return;
    }
    const openFor = await inParallel(2000, 2000, () => abandoned(half));
    const connected = openFor.filter((ms) => ms >= 0);
    assert.ok(connected.length >= 1900, `${connected.length} of 2,000 connected`);
    // Each is closed by the server: the idle timeout (10 s) or the header's deadline (at most
    // 10 s), a later one after it waited in the listen queue for a free connection slot.
    assert.ok(Math.max(...connected) < 60000, `the longest stayed ${Math.max(...connected)} ms`);
    await assertServing('2,000 abandoned and 4 trickled requests');
  });

test('stalled readers of channels of their own keep the queues within their budget',
  { timeout: 120000 }, async () => {
    const readers = [];
    try {
      for (let i = 0; i < 20; i += 1) {
        readers.push(await openStallableStream(port,
          `?label=stalled-${i}&channel=s%2F${i}&channel=load`));
      }
      await poll('the readers to be admitted', async () =>
        (await stats(port)).clients.filter((c) => c.label.startsWith('stalled-')).length === 20);
      // The native load (20,000 per second) fills every queue; tiny POSTs on each reader's own
      // channel add events that only it holds.
      demo.child.kill('SIGUSR2');
      const seen = [];
      await inParallel(4000, 16, async (i) => {
        const response = await request(port, { method: 'POST', path: '/publish',
          body: JSON.stringify({ channel: `s/${i % 20}`, message: String(i) }) });
        assert.equal(response.status, 202);
        if (i % 200 === 0) seen.push(await stats(port));
      });
      seen.push(await stats(port));
      const limits = seen[0];
      // What the queues hold together may pass their bound by the batches being written, at most
      // 64 KiB and one event per stream.
      const writing = 20 * (64 * 1024 + 1024);
      for (const s of seen) {
        assert.ok(s.allQueuesBytesHeld <= limits.allQueuesBytes + writing,
          `${s.allQueuesBytesHeld} held by all queues`);
        for (const c of s.clients) {
          assert.ok(c.queued <= limits.queueCapacity && c.queuedBytes <= limits.queueBytes,
            JSON.stringify(c));
        }
      }
      // The readers never read, so each is closed once it has taken nothing for the idle timeout
      // (10 s), and on a loaded machine the POSTs can outlast that: the bound and the losses are
      // looked for in every sample, not only in the last.
      const most = Math.max(...seen.map((s) => s.allQueuesBytesHeld));
      assert.ok(most > limits.allQueuesBytes * 0.9, `the queues' bound was not reached: ${most}`);
      for (let i = 0; i < 20; i += 1) {
        assert.ok(seen.some((s) => s.clients.some((c) => c.label === `stalled-${i}` && c.dropped > 0)),
          `stalled-${i} lost no events`);
      }
      // While they are still stalled, the heap is within its limit.
      const { heapAfterGcKiB } = await demoReport(demo);
      assert.ok(heapAfterGcKiB <= HEAP_LIMIT_KIB, `heap after GC ${heapAfterGcKiB} KiB`);
    } finally {
      for (const r of readers) r.close();
    }
    await assertServing('20 stalled readers and 4,000 tiny POSTs');
  });

// The budget wants the demo's 128 MiB heap; in 20 MiB the replay ring alone cannot fit, so a flood
// of large POSTs makes the heap run out. The process must then end by itself with a failure
// status, promptly, rather than stay up half-dead holding its port: within 15 s of the flood's
// start, room for a busy machine's collector to give up.
test('a heap that runs out anyway ends the process with a failure status', { timeout: 120000 },
  async () => {
    const small = await startDemo(program, ['--heap-mib', '20']);
    try {
      const body = JSON.stringify({ channel: 't/oom', message: 'o'.repeat(65000) });
      const started = Date.now();
      const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
      const post = () => new Promise((resolve) => {
        const req = http.request({ host: '127.0.0.1', port: small.port, method: 'POST',
          path: '/publish', agent, headers: { Authorization: `Bearer ${small.token}` } },
        (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
        req.setTimeout(10000, () => req.destroy());
        req.on('error', () => resolve(0));
        req.end(body);
      });
      while (!small.exited && Date.now() - started < 15000) {
        await Promise.all(Array.from({ length: 8 }, post));
      }
      agent.destroy();
      const end = await poll('the process to end', () => small.exited, { timeoutMs: 5000 });
      console.log(`a 20 MiB heap ran out after ${Date.now() - started} ms: ${JSON.stringify(end)}`);
      assert.notEqual(end.code, 0, JSON.stringify(end));
      assert.notEqual(end.code, null, JSON.stringify(end));
    } finally {
      if (!small.exited) small.child.kill('SIGKILL');
    }
  });
