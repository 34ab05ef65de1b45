// The example web service under hostile local clients, each tried in turn on one running demo:
// requests without the token, a flood of large POSTs, thousands of requests abandoned half-way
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
  demoReport, descriptors, openSocket, openStallableStream, openStream, poll, request, startDemo,
  stats, stopDemo,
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
    // A reader that follows the flood, so that its queue holds the large events too.
    const reader = await openStallableStream(port, '?label=flood-reader&channel=t%2Fflood');
    try {
      const statuses = await inParallel(2500, 16, post);
      assert.deepEqual([...new Set(statuses)], [202]);
      const s = await stats(port);
      assert.ok(s.replayBytesHeld <= s.replayBytes, JSON.stringify(s));
      const client = s.clients.find((c) => c.label === 'flood-reader');
      assert.ok(client.queuedBytes <= s.queueBytes && client.dropped > 0, JSON.stringify(client));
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
    // may wait for their token, the rest are refused at the upgrade.
    const wrongs = await inParallel(300, 32, async () => {
      const s = await openSocket(port, { hello: { label: 'thief', token: wrong } });
      await poll('the wrong token\'s close', () => s.closed, { timeoutMs: 10000 });
      return s.closed.code;
    });
    assert.deepEqual([...new Set(wrongs)], [1008]);
    const silent = await inParallel(300, 300, () => openSocket(port, { hello: null }));
    const statuses = new Set(silent.map((s) => s.status));
    assert.ok([...statuses].every((s) => s === 101 || s === 503), [...statuses].join());
    assert.ok(silent.filter((s) => s.status === 101).length <= 64, 'at most 64 waiting');
    assert.ok(statuses.has(503), 'the sockets beyond 64 were refused');
    assert.equal((await stats(port)).clients.filter((c) => c.transport === 'ws').length, 0);
    await poll('the silent sockets to be closed', () => silent.every((s) => s.closed),
      { timeoutMs: 20000, intervalMs: 100 });
    assert.deepEqual([...new Set(silent.filter((s) => s.status === 101)
      .map((s) => s.closed.code))], [1008]);
    await assertServing('600 sockets without the token');
  });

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
      'Content-Length: 60000\r\n\r\n', trickleMs: 400, giveUpMs: 20000 });
    const trickledFor = await Promise.all([...trickled, slowBody]);
    // A header may take two checks of 5 s; a body must come at 4 KiB/s on average.
    for (const ms of trickledFor) assert.ok(ms > 0 && ms < 15000, `trickled for ${ms} ms`);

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
      const last = seen.at(-1);
      assert.ok(last.allQueuesBytesHeld > limits.allQueuesBytes * 0.9,
        `the queues' bound was reached: ${last.allQueuesBytesHeld}`);
      assert.ok(last.clients.filter((c) => c.label.startsWith('stalled-'))
        .every((c) => c.dropped > 0), 'every stalled reader lost events');
      // While they are still stalled, the heap is within its limit.
      const { heapAfterGcKiB } = await demoReport(demo);
      assert.ok(heapAfterGcKiB <= HEAP_LIMIT_KIB, `heap after GC ${heapAfterGcKiB} KiB`);
    } finally {
      for (const r of readers) r.close();
    }
    await assertServing('20 stalled readers and 4,000 tiny POSTs');
  });
