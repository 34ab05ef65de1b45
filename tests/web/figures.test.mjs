// The native program's figures as a client of the stream sees them: their rates are taken over a
// second and follow what the program really publishes, and a program held up for seconds (stopped
// with SIGSTOP, as a debugger or a suspended machine would) gives one long sample afterwards, not a
// burst of the samples it missed with absurd rates taken over microseconds.
//
// Environment: VELMORA_WEB_DEMO (the native program).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import { after, before, test } from 'node:test';

import { openStream, poll, startDemo, stopDemo } from './support.mjs';

const program = process.env.VELMORA_WEB_DEMO;
assert.ok(program, 'VELMORA_WEB_DEMO must be set');

let demo;
let stream;

before(async () => {
  demo = await startDemo(program);
  stream = await openStream(demo.port, { query: '?label=figures-test' });
  assert.equal(stream.status, 200);
});

after(async () => {
  if (stream) stream.close();
  if (demo) {
    process.kill(demo.child.pid, 'SIGCONT');
    assert.deepEqual(await stopDemo(demo), { code: 0, signal: null }, demo.stderr.join('\n'));
  }
});

// Every message so far, as {id, channel, message}.
const messages = () => stream.events.filter((e) => e.event === 'message').map((e) => ({
  id: e.id, ...JSON.parse(e.data) }));
const figures = () => messages().filter((m) => m.channel === 'figures');

// The rate at which the program really published between two figures: every message of the
// stream has the next global event id, and the figures say when they were taken.
const trueRate = (a, b) => (b.id - a.id) / ((b.message.atMillis - a.message.atMillis) / 1000);

test('messages per second, over a second, follow the rate the program publishes at',
  { timeout: 60000 }, async () => {
    const seen = await poll('eight seconds of figures', () => {
      const all = figures();
      return all.length > 0 && all.at(-1).message.atMillis >= 8000 && all;
    }, { timeoutMs: 40000, intervalMs: 200 });
    // From the second second on, when a whole second lies behind each figure.
    const taken = seen.filter((f) => f.message.atMillis >= 1500);
    const rate = trueRate(taken[0], taken.at(-1));
    assert.ok(rate > 3 && rate < 30, `the program publishes ${rate} messages per second`);
    const shown = taken.map((f) => f.message.messagesPerSecond);
    for (const value of shown) {
      assert.ok(value >= 0.5 * rate && value <= 1.5 * rate,
        `messages/s ${value} against the true ${rate.toFixed(2)}; all: ${shown}`);
    }
  });

// The process's CPU time as the kernel accounts it, in milliseconds (utime and stime of
// /proc/PID/stat, in clock ticks of 10 ms on Linux).
function kernelCpuMillis(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]);
  return ticks * 10;
}

test('the CPU figures agree with the process\'s own accounting', { timeout: 60000 }, async () => {
  await poll('two seconds of figures', () => figures().some((f) => f.message.atMillis >= 2000),
    { timeoutMs: 30000, intervalMs: 100 });
  const first = { kernel: kernelCpuMillis(demo.child.pid), figure: figures().at(-1).message };
  await new Promise((resolve) => setTimeout(resolve, 4000));
  const last = { kernel: kernelCpuMillis(demo.child.pid), figure: figures().at(-1).message };
  // Over the same 4 s, the CPU time the figures give and the kernel's agree: within a quarter, and
  // 60 ms for the kernel's 10 ms ticks and the up to 200 ms between a figure and the reading.
  const told = last.figure.cpuMillis - first.figure.cpuMillis;
  const kernel = last.kernel - first.kernel;
  assert.ok(Math.abs(told - kernel) <= 0.25 * kernel + 60, `figures ${told} ms, kernel ${kernel} ms`);
  // Each figure's CPU percentage is the CPU time over its second (from the newest sample at
  // least a second before it) as a share of that time.
  const all = figures().map((f) => f.message);
  let checked = 0;
  for (const g of all) {
    const h = all.filter((f) => f.atMillis <= g.atMillis - 1000).at(-1);
    if (!h) continue;
    const expected = ((g.cpuMillis - h.cpuMillis) / (g.atMillis - h.atMillis)) * 100;
    assert.ok(Math.abs(g.cpuPercent - expected) <= 0.01 * expected + 0.05,
      `at ${g.atMillis} ms: ${g.cpuPercent} % where its second gives ${expected} %`);
    checked += 1;
  }
  assert.ok(checked >= 10, `${checked} figures checked`);
});

test('a program held up for four seconds gives one long sample, not a burst of short ones',
  { timeout: 60000 }, async () => {
    await poll('three figures', () => figures().length >= 3, { timeoutMs: 20000 });
    const before = figures().length;
    process.kill(demo.child.pid, 'SIGSTOP');
    await new Promise((resolve) => setTimeout(resolve, 4000));
    process.kill(demo.child.pid, 'SIGCONT');
    // Three seconds of figures after the hold-up.
    const seen = await poll('figures three seconds after the hold-up', () => {
      const all = figures();
      const long = all.findIndex((f, i) => i >= before && f.message.sampleMillis >= 3500);
      return long >= 0 && all.at(-1).message.atMillis >= all[long].message.atMillis + 3000 && all;
    }, { timeoutMs: 40000, intervalMs: 200 });
    const after_ = seen.slice(before - 1);
    const steps = after_.slice(1).map((f, i) => f.message.atMillis - after_[i].message.atMillis);
    assert.ok(steps.every((ms) => ms >= 100), `steps between figures (ms): ${steps}`);
    assert.equal(steps.filter((ms) => ms >= 3500).length, 1, `steps (ms): ${steps}`);
    // Each sample says how long it was, and that is the step from the one before.
    after_.slice(1).forEach((f, i) => assert.ok(
      Math.abs(f.message.sampleMillis - steps[i]) < 1, JSON.stringify(f.message)));

    // The rate the program publishes at once it runs again, from the long sample on.
    const long = after_.find((f) => f.message.sampleMillis >= 3500);
    const rate = trueRate(long, seen.at(-1));
    for (const f of after_) {
      assert.ok(f.message.messagesPerSecond <= 1.75 * rate,
        `messages/s ${f.message.messagesPerSecond} against the true ${rate.toFixed(2)}`);
      assert.ok(f.message.cpuPercent >= 0 && f.message.cpuPercent <= 100 * os.cpus().length,
        `CPU ${f.message.cpuPercent} % on ${os.cpus().length} processors`);
    }
    // The texts skip the seconds they missed as well: no more than two of each in the second
    // after the hold-up (and the status no more than two), where a burst would bring four more.
    const nextSecond = seen.find((f) => f.message.atMillis >= long.message.atMillis + 1000);
    const within = messages().filter((m) => m.id > long.id && m.id <= nextSecond.id);
    for (const channel of ['text/narrow', 'text/utf16', 'bridge/status']) {
      const count = within.filter((m) => m.channel === channel).length;
      assert.ok(count <= 2, `${count} messages on ${channel} in the second after the hold-up`);
    }
  });
