// What one client with the token can make the example web service hold or do, tried as a hostile
// page would on one running demo: every byte it makes the service keep counts against its bound
// and the total that all clients share, and nothing it asks for makes native publishing wait.
// After each the service must still serve the page, a stream and a native handler's answer, with
// its descriptors back near where they started and its heap after a full collection within its
// budget. Loopback only; every wait is bounded.
//
// Environment: VELMORA_WEB_DEMO, the native program.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  demoReport, descriptors, openStream, pageLoadMs, poll, request, runHelper, startDemo, stats,
  stopDemo,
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
// An honest page load's time without any attack, the median of seven, for the figures each test
// prints beside those during its attack.
let quietPageLoadMs;

before(async () => {
  // A load of 2,000 messages a second, whose every publish is timed (the report's
  // longestLoadPublishMicros).
  demo = await startDemo(program, ['--load', '2000']);
  port = demo.port;
  await poll('the service to settle', async () => (await stats(port)).lastEventId > 100);
  baseDescriptors = descriptors(demo.child.pid);
  const loads = [];
  for (let i = 0; i < 7; i += 1) loads.push(await pageLoadMs(port));
  quietPageLoadMs = loads.sort((a, b) => a - b)[3];
});

// Loads the page again and again while `attack` runs; resolves to the attack's result and the
// loads' times, which the test prints beside the time without an attack.
async function pageLoadsDuring(attack) {
  const loads = [];
  let running = true;
  const loading = (async () => {
    while (running) {
      loads.push(await pageLoadMs(port));
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  })();
  try {
    return { result: await attack(), loads };
  } finally {
    running = false;
    await loading;
  }
}

const loadWords = (loads) => {
  const sorted = loads.slice().sort((a, b) => a - b);
  return `an honest page load took ${quietPageLoadMs.toFixed(1)} ms without the attack, and ` +
    `during it ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms (median of ` +
    `${sorted.length}), ${sorted.at(-1).toFixed(1)} ms at most`;
};

after(async () => {
  const end = await stopDemo(demo);
  assert.deepEqual(end, { code: 0, signal: null }, demo.stderr.join('\n'));
  assert.deepEqual(demo.stderr.filter((l) => /OutOfMemoryError|internal error/.test(l)), []);
});

// The checks after each attack: the page, a stream and an echo answer are served, the descriptors
// come back and the heap is within its limit. Gives the heap after a full collection, in KiB.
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
  return heapAfterGcKiB;
}

// How long native publishing may be held up while clients do their worst: twice as long as the
// longest publish without them, or 150 ms, whichever is more. Without the attack the longest
// publish of a load of 2,000 a second is a millisecond or two, and 10 to 50 ms during it (its
// collections, and on two busy cores the scheduler); a follow whose copy of a client's channels
// held the hub's lock held every publish for as long as the copy took, 230 to 760 ms here.
const PUBLISH_HOLD_FLOOR_MICROS = 150000;

test('sockets that follow ever more channels neither hold native publishing nor the heap',
  { timeout: 120000 }, async () => {
    await demoReport(demo);
    await new Promise((resolve) => setTimeout(resolve, 3000));
    const quiet = (await demoReport(demo)).longestLoadPublishMicros;
    // Four sockets, each asking 50 times a second for 3,000 new names at a time up to 180,000
    // (720,000 in all) and then, again and again, for one it follows already; each reopens when
    // the service closes it. Each request makes the service copy the socket's channels; the pace
    // leaves the publisher some of a busy machine's processor time.
    const { result: reports, loads } = await pageLoadsDuring(() => Promise.all(Array.from(
      { length: 4 }, () => runHelper('following_socket.py', { port, token: demo.token,
        seconds: 8, namesPerMessage: 3000, maxNames: 180000, reopen: true,
        requestsPerSecond: 50 }))));
    const attacked = (await demoReport(demo)).longestLoadPublishMicros;
    console.log(loadWords(loads));
    console.log(`the longest load publish: ${quiet} µs before, ${attacked} µs during the ` +
      `follows; ${JSON.stringify(reports.map((r) => ({ requests: r.requests,
        closes: r.closes.slice(0, 3) })))}`);
    assert.ok(attacked <= Math.max(2 * quiet, PUBLISH_HOLD_FLOOR_MICROS),
      `native publishing held for ${attacked} µs (${quiet} µs without the follows)`);
    await assertServing('four sockets following ever more channels');
  });

// Samples the statistics every 50 ms while `attack` runs; resolves to its result and the samples.
async function sampling(attack) {
  const samples = [];
  let running = true;
  const sampler = (async () => {
    while (running) {
      samples.push(await stats(port));
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  })();
  try {
    return { result: await attack(), samples };
  } finally {
    running = false;
    await sampler;
  }
}

const queueBytesOf = (samples) => samples[0].queueBytes;

// The bounds every sample must keep: each client's own, and the total that all share (which the
// batches being written may pass by at most a batch each).
function assertWithinBounds(samples, what) {
  for (const s of samples) {
    assert.ok(s.allQueuesBytesHeld <= s.allQueuesBytes + s.clients.length * (64 * 1024 + 1024),
      `${what}: ${s.allQueuesBytesHeld} bytes held by all clients`);
    for (const c of s.clients) {
      assert.ok(c.heldBytes <= s.queueBytes && c.queuedBytes <= c.heldBytes,
        `${what}: ${JSON.stringify(c)}`);
    }
  }
}

for (const kind of ['op', 'publish', 'follow']) {
  test(`a socket that sends 200,000 requests (${kind}) after its hello and never reads is closed ` +
    'at its bound', { timeout: 120000 }, async () => {
    const before = (await demoReport(demo)).heapAfterGcKiB;
    let during;
    const { result: { result, samples }, loads } = await pageLoadsDuring(() => sampling(
      async () => {
        const ran = runHelper('requesting_socket.py',
          { port, token: demo.token, count: 200000, kind, read: 'never', seconds: 20 });
        // Its requests are all sent within a second; the heap is looked at while they are
        // answered.
        await new Promise((resolve) => setTimeout(resolve, 700));
        during = (await demoReport(demo)).heapAfterGcKiB;
        return ran;
      }));
    console.log(`${kind}: ${loadWords(loads)}`);
    const seen = samples.flatMap((s) => s.clients.filter((c) => c.label === 'requesting'));
    console.log(`${kind}: ${JSON.stringify(result)}; the most it held: ` +
      `${Math.max(0, ...seen.map((c) => c.heldBytes))} bytes, of them controls ` +
      `${Math.max(0, ...seen.map((c) => c.controlBytes))}; heap after GC ${before} KiB before, ` +
      `${during} KiB during`);
    assert.equal(result.status, 101, JSON.stringify(result));
    assertWithinBounds(samples, kind);
    // What the service promises: the client holds at most its bound, so the heap holds at most
    // that much more (and some room for what a collection leaves).
    assert.ok(during <= before + (queueBytesOf(samples) + 4 * 1024 * 1024) / 1024,
      `heap after GC ${during} KiB while the requests were answered, ${before} KiB before`);
    // Once its answers fill its bound it is closed (and the connection ended a second after the
    // close, which it does not read).
    assert.ok(result.endedAfterMs !== null && result.endedAfterMs < 5000,
      `the socket was not ended: ${JSON.stringify(result)}`);
    await poll('the client to be gone', async () => (await stats(port)).clients
      .every((c) => c.label !== 'requesting'), { timeoutMs: 15000 });
    await assertServing(`200,000 requests (${kind}) never read`);
  });
}

test('answers that wait for a reader are shown in the statistics and written in batches of at ' +
  'most 64 KiB', { timeout: 60000 }, async () => {
    // 10,000 answers, about 600 KB of text, far below the client's bound, read after a pause of
    // 3 s, during which the statistics show what they hold.
    const ran = runHelper('requesting_socket.py',
      { port, token: demo.token, count: 10000, kind: 'op', read: 'after', pauseMs: 3000 });
    const waiting = await poll('the answers waiting', async () => (await stats(port)).clients
      .find((c) => c.label === 'requesting' && c.controlBytes > 500000), { timeoutMs: 3000 });
    assert.ok(waiting.queuedBytes >= waiting.controlBytes &&
      waiting.heldBytes >= waiting.queuedBytes, JSON.stringify(waiting));
    const result = await ran;
    console.log(`${JSON.stringify(waiting)}; ${JSON.stringify(result)}`);
    assert.equal(result.answers, 10000, JSON.stringify(result));
    assert.equal(result.close, null, JSON.stringify(result));
    assert.ok(result.largestMessage <= 64 * 1024 + 1024, JSON.stringify(result));
    await assertServing('10,000 answers read after a pause');
  });

test('a socket that follows channels past its bound is closed with 1008 and says so; the total ' +
  'that all share holds too', { timeout: 120000 }, async () => {
    const { queueBytes, allQueuesBytes } = await stats(port);
    // Eight sockets, each following more names than its own bound holds: together more than the
    // total that all clients share.
    const { result: { result: reports, samples }, loads } = await pageLoadsDuring(() => sampling(
      () => Promise.all(Array.from({ length: 8 }, () => runHelper('following_socket.py',
        { port, token: demo.token, seconds: 20, namesPerMessage: 3000, maxNames: 300000,
          reopen: false })))));
    const closes = reports.map((r) => r.closes[0]);
    console.log(`following past the bounds: ${JSON.stringify(closes)}; ${loadWords(loads)}`);
    assertWithinBounds(samples, 'following');
    const reason = `over this client's bound of ${queueBytes / (1024 * 1024)} MiB: answers it ` +
      'did not read and channels it follows count in it';
    for (const close of closes) {
      const busy = close.code === 1013 && JSON.parse(close.reason);
      assert.ok((close.code === 1008 && close.reason === reason) ||
        (busy && busy.retryAfterMs > 0 && busy.why ===
          `the clients hold all of the ${allQueuesBytes / (1024 * 1024)} MiB they may hold ` +
          'together'), JSON.stringify(close));
    }
    assert.ok(closes.some((c) => c.code === 1008), JSON.stringify(closes));
    await assertServing('eight sockets following past their bounds');
  });
