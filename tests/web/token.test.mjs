// Where the run's access token may be found while the suite runs. Every helper process the tests
// start (the stalled stream and socket readers in Python, the browser) must get it some other way
// than its command line, which any local user reads in /proc/PID/cmdline, or its environment,
// which every program it starts inherits; the demo itself prints it once, on standard output, for
// the user to open, and nowhere else.
//
// Environment: VELMORA_WEB_DEMO (the native program), VELMORA_WEB_OUTPUT (a folder of the build
// tree for the browser profiles).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import path from 'node:path';
import { test } from 'node:test';

import {
  jniWarnings, launchBrowser, openStallableStream, openStalledSocket, openStalledStream, poll,
  processesHolding, startDemo, stats, stopDemo,
} from './support.mjs';

const program = process.env.VELMORA_WEB_DEMO;
const output = process.env.VELMORA_WEB_OUTPUT;
assert.ok(program && output, 'VELMORA_WEB_DEMO and VELMORA_WEB_OUTPUT must be set');

test('the scan finds a secret on a command line', { timeout: 30000 }, async () => {
  // A random text of the token's shape, not the token: a scan that cannot see other processes'
  // command lines would pass the test below whatever the helpers did.
  const marker = crypto.randomBytes(16).toString('hex');
  const child = spawn('sh', ['-c', 'sleep 30', marker], { stdio: 'ignore' });
  try {
    const found = await poll('the marked process', () =>
      processesHolding(marker).find((p) => p.pid === child.pid), { timeoutMs: 10000 });
    assert.equal(found.where, 'cmdline');
  } finally {
    child.kill('SIGKILL');
  }
});

test('no process the tests start carries the token in its command line or environment',
  { timeout: 180000 }, async () => {
    const demo = await startDemo(program);
    const helpers = [];
    let browser;
    try {
      browser = await launchBrowser(path.join(output, 'token-profiles'));
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(demo.pageUrl(), { timeout: 30000 });
      await poll('the page to connect', () =>
        page.evaluate(() => window.velmora && window.velmora.state.connection === 'open'),
      { timeoutMs: 30000 });
      // The client module takes the token out of the address bar (a browser with a profile on disk
      // still keeps the address it opened in its history).
      assert.ok(!page.url().includes(demo.token), 'the address bar still holds the token');

      helpers.push(await openStalledStream(demo.port, 'token-stalled-stream'));
      helpers.push(await openStallableStream(demo.port, '?label=token-stallable'));
      helpers.push(await openStalledSocket(demo.port, { label: 'token-stalled-socket' }));
      // Each helper has given the token, so it holds it by now, wherever it keeps it.
      await poll('every helper to be admitted', async () => {
        const labels = (await stats(demo.port)).clients.map((c) => c.label);
        return ['page', 'token-stalled-stream', 'token-stallable', 'token-stalled-socket']
          .every((l) => labels.includes(l));
      }, { timeoutMs: 30000 });

      assert.deepEqual(processesHolding(demo.token), []);
    } finally {
      for (const helper of helpers) helper.close();
      if (browser) await browser.close();
      const end = await stopDemo(demo);
      assert.deepEqual(end, { code: 0, signal: null }, demo.stderr.join('\n'));
      assert.deepEqual(jniWarnings(demo), []);
    }
    // The demo prints the address with its token once, for the user, and never again.
    assert.equal(demo.stdout.filter((l) => l.includes(demo.token)).length, 1);
    assert.equal(demo.stderr.filter((l) => l.includes(demo.token)).length, 0);
  });
