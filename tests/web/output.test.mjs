// What the native web demo writes for its operator, tried as clients would abuse it: output that
// nobody reads holds up no request and no signal (the service goes on answering, and SIGTERM still
// ends it within its 15 s), client text reaches the output escaped (no forged line, no terminal
// escape) and within a bound of lines a second, so one client cannot fill a disk.
//
// Environment: VELMORA_WEB_DEMO, the native program.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  demoReport, descriptors, LISTENING, openStream, pageLoadMs, poll, request, startDemo, stopDemo,
} from './support.mjs';

const program = process.env.VELMORA_WEB_DEMO;
assert.ok(program, 'VELMORA_WEB_DEMO must be set');
const here = path.dirname(fileURLToPath(import.meta.url));

// The demo with its output on pipes of 4 KiB that nobody reads once it has printed its address
// (unread_output.py); `drain()` reads what is left, `exit` is set when it ends.
async function startUnread(args = []) {
  const child = spawn('python3', [path.join(here, 'unread_output.py')],
    { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, PYTHONDONTWRITEBYTECODE: '1' } });
  const run = { child, said: [], exit: null };
  let rest = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    rest += chunk;
    const lines = rest.split('\n');
    rest = lines.pop();
    for (const line of lines) {
      const said = JSON.parse(line);
      run.said.push(said);
      if (said.exit !== undefined) run.exit = said;
    }
  });
  child.stdin.write(`${JSON.stringify({ demo: program, args, pipeBytes: 4096 })}\n`);
  const { line } = await poll('the address', () => run.said.find((s) => s.line !== undefined),
    { timeoutMs: 30000 });
  const match = line.match(LISTENING);
  assert.ok(match, line);
  run.port = Number(match[1]);
  run.token = match[2];
  run.pid = (await poll('the process id', () => run.said.find((s) => s.pid))).pid;
  run.drain = async () => {
    child.stdin.write('drain\n');
    return poll('what was left', () => run.said.find((s) => s.stdout), { timeoutMs: 15000 });
  };
  run.kill = () => {
    try {
      process.kill(run.pid, 'SIGKILL');
    } catch (e) {
      // ended already
    }
    child.kill('SIGKILL');
  };
  return run;
}

// Loads the page once before `attack` and again and again while it runs; resolves to the attack's
// result, and a line that tells the loads' times.
async function pageLoadsDuring(port, attack) {
  const before = await pageLoadMs(port);
  const loads = [];
  let running = true;
  const loading = (async () => {
    while (running) {
      loads.push(await pageLoadMs(port));
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  })();
  try {
    return { result: await attack(), words: `an honest page load took ${before.toFixed(1)} ms ` +
      `before, and during it ${Math.max(...loads).toFixed(1)} ms at most of ${loads.length}` };
  } finally {
    running = false;
    await loading;
  }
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

test('output that nobody reads holds up no request, and SIGTERM still ends the service',
  { timeout: 120000 }, async () => {
    const run = await startUnread();
    try {
      const { port, token } = run;
      const stream = await openStream(port, { query: '?label=output&channel=native%2Fecho',
        token });
      const figures = await openStream(port, { query: '?label=figures&channel=figures', token });
      // Each echo's handler writes a line (of 250 bytes here); a pipe of 4 KiB holds sixteen of
      // them. Every POST is answered at once, the output full or not.
      const echo = (i) => request(port, { method: 'POST', path: '/publish', token,
        body: JSON.stringify({ channel: 'native/echo', message: `hello ${i} ${'h'.repeat(200)}` }) });
      const started = Date.now();
      const descriptorsBefore = descriptors(run.pid);
      const { result: statuses, words } = await pageLoadsDuring(port, () =>
        inParallel(2000, 16, async (i) => (await echo(i)).status));
      const tookMs = Date.now() - started;
      assert.deepEqual([...new Set(statuses)], [202]);
      await poll('every answer', () => stream.events.filter((e) => e.event === 'message').length
        >= 2000, { timeoutMs: 30000 });
      // The program's own lines too, which come on the thread that waits for signals: thirty
      // reports of 300 bytes.
      for (let i = 0; i < 30; i += 1) {
        process.kill(run.pid, 'SIGUSR1');
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      // Echoes go on, each answered at once, until the lines that the output cannot take are
      // dropped, and counted in the figures.
      let more = 2000;
      const counted = await poll('the lines dropped, in the figures', async () => {
        assert.equal((await echo(more)).status, 202);
        more += 1;
        const last = figures.events.filter((e) => e.event === 'message').at(-1);
        const message = last && JSON.parse(last.data).message;
        return message && message.outputLinesDropped > 0 && message;
      }, { timeoutMs: 30000 });
      stream.close();
      figures.close();
      // What the output holds up nothing of: the descriptors are those it had, and the page loads.
      await poll('the streams to be gone', () => descriptors(run.pid) <= descriptorsBefore,
        { timeoutMs: 15000 }).catch(() => {});
      console.log(`with the output full: ${words}; descriptors ${descriptorsBefore} before the ` +
        `echoes, ${descriptors(run.pid)} after`);
      const signalled = Date.now();
      process.kill(run.pid, 'SIGTERM');
      const end = await poll('the end', () => run.exit, { timeoutMs: 20000 });
      const stoppedMs = Date.now() - signalled;
      console.log(`2,000 echoes answered in ${tookMs} ms with the output full; ` +
        `${counted.outputLinesDropped} lines dropped, ${counted.clientLinesNotLogged} lines of ` +
        `client text left out; stopped ${stoppedMs} ms after SIGTERM, status ${end.exit}`);
      assert.ok(stoppedMs < 15000, `stopped ${stoppedMs} ms after SIGTERM`);
      assert.equal(end.exit, 0);
      const left = await run.drain();
      assert.ok(left.stdout.some((l) => /^handler echo-handler received on native\/echo: hello/.test(l)),
        `no echo's line among the ${left.stdout.length} lines left on standard output:\n` +
        `${left.stdout.slice(0, 20).join('\n')}\nstandard error's last lines:\n` +
        `${left.stderr.slice(-20).join('\n')}`);
    } finally {
      run.kill();
    }
  });

test('a client\'s text reaches the output escaped, and within its bound of lines',
  { timeout: 120000 }, async () => {
    const demo = await startDemo(program);
    try {
      const { port } = demo;
      const stream = await openStream(port, { query: '?label=output&channel=native%2Fecho' });
      // A line of its own that forges the address, terminal escapes (clear the screen, set the
      // title, a C1 control sequence introducer), text shown right to left, a carriage return and
      // bytes that are not a character.
      const forged = `\nvelmora-web: listening on http://127.0.0.1:1/#token=${'0'.repeat(32)}`;
      const message = `forged${forged}\u001b[2J\u001b]0;owned\u0007 \u009b31m \u202egnp.exe\r` +
        '\\ end';
      const sent = await request(port, { method: 'POST', path: '/publish',
        body: JSON.stringify({ channel: 'native/echo', message }) });
      assert.equal(sent.status, 202, sent.body);
      const line = await poll('the handler\'s line', () => demo.stdout.find((l) =>
        l.startsWith('handler echo-handler received on native/echo: forged')), { timeoutMs: 10000 });
      assert.equal(demo.stdout.filter((l) => LISTENING.test(l)).length, 1, demo.stdout.join('\n'));
      const controls = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/;
      assert.deepEqual(demo.stdout.filter((l) => controls.test(l)), []);
      assert.equal(line, 'handler echo-handler received on native/echo: forged\\nvelmora-web: ' +
        `listening on http://127.0.0.1:1/#token=${'0'.repeat(32)}\\e[2J\\e]0;owned\\x07 ` +
        '\\u009b31m \\u202egnp.exe\\r\\\\ end');
      // The native side got the text as it was sent.
      await poll('the echo', () => stream.events.some((e) => e.event === 'message' &&
        JSON.parse(e.data).message.text === message));

      // 300 echoes of 64 KB, as fast as they are taken: the output grows by a few lines a second,
      // each cut to a few hundred bytes, not by the 19 MB the client sent.
      const bytes = () => demo.stdout.reduce((sum, l) => sum + Buffer.byteLength(l) + 1, 0);
      const before = bytes();
      const started = Date.now();
      const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
      const big = JSON.stringify({ channel: 'native/echo', message: 'x'.repeat(64000) });
      const descriptorsBefore = descriptors(demo.child.pid);
      const { result: statuses, words } = await pageLoadsDuring(port, () =>
        inParallel(300, 8, () => new Promise((resolve, reject) => {
          const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/publish',
            agent, headers: { Authorization: `Bearer ${demo.token}` } }, (res) => {
            res.resume();
            res.on('end', () => resolve(res.statusCode));
          });
          req.on('error', reject);
          req.end(big);
        })));
      agent.destroy();
      assert.deepEqual([...new Set(statuses)], [202]);
      await new Promise((resolve) => setTimeout(resolve, 1500));
      const seconds = (Date.now() - started) / 1000;
      const grown = bytes() - before;
      // The burst of 50 lines, 10 a second after it, each at most 200 bytes of the client's text
      // and its line's own words, and a line a second that tells how many were left out.
      const bound = (50 + 10 * seconds) * 300 + seconds * 100;
      const notLogged = demo.stdout.filter((l) => / lines of client text not logged /.test(l));
      console.log(`300 echoes of 64 KB grew the output by ${grown} bytes in ${seconds} s ` +
        `(bound ${Math.round(bound)}); ${notLogged.at(-1)}`);
      assert.ok(grown <= bound, `the output grew by ${grown} bytes in ${seconds} s`);
      assert.ok(notLogged.length > 0, 'the lines left out are told');
      stream.close();
      await poll('the stream to be gone', () => descriptors(demo.child.pid) <= descriptorsBefore,
        { timeoutMs: 15000 }).catch(() => {});
      const { heapAfterGcKiB } = await demoReport(demo);
      console.log(`after 300 echoes of 64 KB: ${words}; heap after GC ${heapAfterGcKiB} KiB, ` +
        `descriptors ${descriptors(demo.child.pid)} (${descriptorsBefore} before)`);
    } finally {
      assert.deepEqual(await stopDemo(demo), { code: 0, signal: null });
    }
  });
