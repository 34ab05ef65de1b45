// The whole road in a real browser: the native web demo publishes through the bridge, the example
// service streams to headless Chromium pages, a message typed into a page reaches a native handler
// whose answer comes back to the page, and the page shows the bridge's status. The status panel's
// wording and its fit on a phone's width are checked on the page's own files, with a stream the
// test writes.
//
// Environment: VELMORA_WEB_DEMO (the native program), VELMORA_WEB_OUTPUT (a folder of the build
// tree for the browser profiles and the screenshot).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  jniWarnings, launchBrowser, openStalledStream, poll, startDemo, stats, stopDemo,
} from './support.mjs';

const program = process.env.VELMORA_WEB_DEMO;
const output = process.env.VELMORA_WEB_OUTPUT;
assert.ok(program && output, 'VELMORA_WEB_DEMO and VELMORA_WEB_OUTPUT must be set');

const NARROW = /^narrow #\d+: Grüße, € and 🚀$/u;
const UTF16 = /^UTF-16 #\d+: 世界, Ελληνικά and 🌍$/u;
const VIEWPORT = { width: 1100, height: 780 };

let browser;

before(async () => {
  browser = await launchBrowser(path.join(output, 'profiles'));
});

after(async () => {
  if (browser) await browser.close();
});

// A page in its own browser context (a browser keeps at most 6 connections per host, and each page
// holds one open stream), recording every message it gets except the load channel's.
async function openPage(url) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url, { timeout: 30000 });
  await page.evaluate(() => {
    window.recorded = [];
    window.velmora.onMessage((e) => {
      if (e.channel !== 'load') {
        window.recorded.push([e.id, e.channel, typeof e.message === 'string'
          ? e.message : JSON.stringify(e.message)]);
      }
    });
  });
  return { context, page, errors };
}

const latestTexts = (page, channel) => page.$$eval(
  `#channels tr[data-channel="${channel}"] td.messages div`, (divs) => divs.map((d) => d.textContent));

async function sendFromPage(page, channel, text) {
  await page.selectOption('#send-channel', channel);
  await page.fill('#send-text', text);
  await page.click('#send-button');
}

test('figures and both text channels reach two pages, and a page reaches the native handlers',
  { timeout: 240000 }, async () => {
    const demo = await startDemo(program, ['--check-jni']);
    try {
      const a = await openPage(demo.pageUrl());
      await poll('page A to be connected',
        async () => (await a.page.textContent('#state')) === 'open');

      // Figures: a JSON object every 200 ms, shown as numbers.
      const figures = await poll('five figures in page A', () => a.page.evaluate(() =>
        (window.velmora.state.figures.length >= 5 ? window.velmora.state.figures : null)));
      for (const f of figures) {
        for (const key of ['cpuMillis', 'cpuPercent', 'residentKiB', 'messagesPerSecond',
          'publishingThreads']) {
          assert.equal(typeof f[key], 'number', `figure ${key} of ${JSON.stringify(f)}`);
        }
        assert.ok(f.residentKiB > 0 && f.publishingThreads >= 2, JSON.stringify(f));
      }
      await poll('the figures to be shown', async () =>
        /^\d[\d,]*(\.\d+)?$/.test(await a.page.textContent('#fig-messagesPerSecond')));

      // The bridge's status, every second: the binding is bound, the demo's two subscribes reached
      // Java, and both publish counts grow while the demo publishes.
      await poll('the binding to be shown as bound', async () =>
        (await a.page.textContent('#bridge-binding')) === 'bound' &&
        (await a.page.getAttribute('#bridge-binding', 'data-state')) === 'bound');
      assert.equal(await a.page.textContent('#bridge-attempts'), '1');
      assert.equal(await a.page.textContent('#bridge-exception'), 'No Java exception cleared.');
      const operationCounts = () => a.page.$$eval('#bridge-operations tr[data-operation]',
        (rows) => Object.fromEntries(rows.map((r) => [r.dataset.operation,
          [...r.cells].slice(1).map((c) => Number(c.textContent))])));
      const counted = await operationCounts();
      assert.deepEqual(Object.keys(counted),
        ['publishNarrow', 'publishUtf16', 'subscribe', 'unsubscribe']);
      assert.deepEqual(counted.subscribe, [2, 2, 0]);
      for (const op of ['publishNarrow', 'publishUtf16']) {
        assert.ok(counted[op].every(Number.isInteger) && counted[op][1] > 0, `${op}: ${counted[op]}`);
      }
      // The publisher's counts: it runs, hands messages over, and none was lost.
      const publisherCounts = () => a.page.$$eval('#publisher-counts td[data-count]',
        (cells) => Object.fromEntries(cells.map((c) => [c.dataset.count, c.textContent])));
      const shown = await poll('the publisher\'s counts', async () => {
        const c = await publisherCounts();
        return Number(c.handedOver) > 0 && c;
      });
      assert.equal(await a.page.textContent('#publisher-state'), 'running');
      assert.deepEqual([shown.refused, shown.dropped], ['0', '0'], JSON.stringify(shown));
      await poll('the publish counts to grow', async () => {
        const now = await operationCounts();
        return ['publishNarrow', 'publishUtf16'].every((op) =>
          now[op][0] > counted[op][0] && now[op][1] > counted[op][1]);
      });

      // Both text channels, with characters outside Latin-1 and outside the BMP, as shown.
      const narrow = await poll('narrow texts', async () => {
        const t = await latestTexts(a.page, 'text/narrow');
        return t.length >= 2 && t;
      });
      narrow.forEach((t) => assert.match(t, NARROW));
      const wide = await poll('UTF-16 texts', async () => {
        const t = await latestTexts(a.page, 'text/utf16');
        return t.length >= 2 && t;
      });
      wide.forEach((t) => assert.match(t, UTF16));

      // A typed message reaches each native handler, which answers; markup stays text.
      const cases = [
        { channel: 'native/echo', handler: 'echo-handler', text: 'Grüße 🌍 <b>not bold</b>',
          answer: 'Grüße 🌍 <b>not bold</b>' },
        { channel: 'native/reverse', handler: 'reverse-handler', text: 'abc 世界 🌍',
          answer: '🌍 界世 cba' },
      ];
      for (const c of cases) {
        await poll(`${c.channel} to be offered`, () => a.page.evaluate(
          (ch) => window.velmora.state.nativeChannels.includes(ch), c.channel));
        await sendFromPage(a.page, c.channel, c.text);
        const shown = await poll(`the answer of ${c.handler}`, async () => {
          const text = await a.page.textContent('#answer');
          return text.startsWith(`${c.handler} answered "${c.answer}" in `) && text;
        });
        assert.match(shown, / ms round trip \(handler \d+\.\d µs\)$/);
        await poll(`${c.handler} to report the message on the native side`, () =>
          demo.stdout.includes(`handler ${c.handler} received on ${c.channel}: ${c.text}`));
      }
      assert.equal(await a.page.locator('#answer b, #channels b, #bridge-panel b').count(), 0,
        'text from the stream is never parsed as HTML');

      // A chart with a few seconds of figures for the screenshot.
      await poll('25 figures', () => a.page.evaluate(() => window.velmora.state.figures.length >= 25),
        { timeoutMs: 30000 });
      await a.page.screenshot({ path: path.join(output, 'web-demo.png') });

      // A second page gets the same messages.
      const b = await openPage(demo.pageUrl());
      await poll('page B to get four text messages', () => b.page.evaluate(() =>
        window.recorded.filter((r) => r[1].startsWith('text/')).length >= 4));
      const recordedA = await a.page.evaluate(() => window.recorded);
      const recordedB = await b.page.evaluate(() => window.recorded);
      const firstB = recordedB[0][0];
      const lastCommon = Math.min(recordedA.at(-1)[0], recordedB.at(-1)[0]);
      const window_ = (list) => list.filter((r) => r[0] >= firstB && r[0] <= lastCommon);
      assert.ok(window_(recordedB).length >= 4, 'a common stretch of messages');
      assert.deepEqual(window_(recordedA), window_(recordedB));

      // Closing page A leaves page B working, and frees A's slot in the service.
      await a.context.close();
      await poll('the service to drop page A', async () =>
        (await stats(demo.port)).clients.filter((c) => c.label === 'page').length === 1);
      const before = await b.page.evaluate(() => window.velmora.state.received);
      await poll('page B to keep receiving', () => b.page.evaluate(
        (n) => window.velmora.state.received >= n + 10, before));
      await sendFromPage(b.page, 'native/echo', 'still here');
      await poll('the answer in page B', async () =>
        (await b.page.textContent('#answer')).startsWith('echo-handler answered "still here"'));
      assert.equal(await b.page.textContent('#state'), 'open');
      assert.equal(await b.page.textContent('#dropped'), '0');
      assert.deepEqual([...a.errors, ...b.errors], []);
      await b.context.close();
    } finally {
      const end = await stopDemo(demo);
      assert.deepEqual(end, { code: 0, signal: null }, demo.stderr.join('\n'));
      assert.deepEqual(jniWarnings(demo), []);
    }
  });

// The page's own files, served under an address of the test's own, with a socket that the test
// answers: a hello and one message holding the given status.
const PAGE_FOLDER = new URL('../../examples/web/page/', import.meta.url);
const PAGE_ORIGIN = 'http://127.0.0.1:9';
const PAGE_FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  '/style.css': ['style.css', 'text/css; charset=utf-8'],
  '/velmora-client.js': ['velmora-client.js', 'text/javascript; charset=utf-8'],
  '/figures.js': ['figures.js', 'text/javascript; charset=utf-8'],
};

async function pageWithStatus(context, status) {
  await context.unrouteAll();
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== PAGE_ORIGIN) return route.abort();
    const file = PAGE_FILES[url.pathname];
    if (!file || !fs.existsSync(new URL(file[0], PAGE_FOLDER))) {
      return route.fulfill({ status: 404, body: '' });
    }
    return route.fulfill({ status: 200, contentType: file[1],
      body: fs.readFileSync(new URL(file[0], PAGE_FOLDER)) });
  });
  await context.routeWebSocket(`ws://127.0.0.1:9/ws`, (socket) => {
    socket.onMessage(() => {
      const envelope = { id: 1, channel: 'bridge/status', type: 'application/json', message: status };
      socket.send(`{"control":"hello","client":1,"lastEventId":1}\n${JSON.stringify(envelope)}`);
    });
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${PAGE_ORIGIN}/#token=test`, { timeout: 30000 });
  await poll('the status to be shown', async () =>
    (await page.getAttribute('#bridge-binding', 'data-state')) === status.binding.state);
  return { page, errors };
}

const NO_REASONS = { betweenAttempts: 0, channelState: 0, channelUnderWay: 0, closedForExit: 0,
  insideBuild: 0, noBinding: 0, noEnvironment: 0, noJavaString: 0 };

function statusOf(binding, operations = {}, lastClearedException = null) {
  const quiet = { calls: 0, reachedJava: 0, javaExceptions: 0, didNothing: NO_REASONS };
  return {
    binding: { attempts: 1, missingMethods: [], retryInMillis: 0, ...binding },
    operations: { publishNarrow: quiet, publishUtf16: quiet, subscribe: quiet, unsubscribe: quiet,
      ...operations },
    lastClearedException,
  };
}

test('the bridge panel puts the status in words and fits a phone\'s width', { timeout: 120000 },
  async () => {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
    try {
      const longText = 'java.lang.IllegalStateException: <b>not bold</b> ' +
        'and a long explanation '.repeat(20);
      const status = statusOf({ state: 'boundMethodMissing', attempts: 3,
        missingMethods: ['unsubscribe'] }, {
        publishNarrow: { calls: 123456789, reachedJava: 123456000, javaExceptions: 5,
          didNothing: { ...NO_REASONS, noEnvironment: 189, betweenAttempts: 600 } },
        publishUtf16: { calls: 10, reachedJava: 10, javaExceptions: 0, didNothing: NO_REASONS },
        subscribe: { calls: 2, reachedJava: 2, javaExceptions: 0, didNothing: NO_REASONS },
        unsubscribe: { calls: 5, reachedJava: 0, javaExceptions: 0,
          didNothing: { ...NO_REASONS, noBinding: 4, channelState: 1 } },
      }, { sequence: 7, operation: 'publishUtf16', channel: 'chan/<i>x</i>', channelCut: false,
        text: longText, textCut: true });
      const { page, errors } = await pageWithStatus(context, status);

      assert.equal(await page.textContent('#bridge-binding'), 'bound without unsubscribe');
      assert.equal(await page.textContent('#bridge-attempts'), '3');
      // Each operation's counts, and its detail row (shown or not) with the reasons that are not
      // zero, which the did-nothing cell also gives on hover.
      const rows = await page.$$eval('#bridge-operations tbody tr', (all) => all.map((r) =>
        (r.classList.contains('detail')
          ? [r.hidden ? 'hidden' : 'shown', r.cells[0].textContent]
          : [...[...r.cells].map((c) => c.textContent), r.cells[3].title])));
      assert.deepEqual(rows, [
        ['publish UTF-8', '123456789', '123456000', '789',
          '600 between binding attempts\n189 no JNI environment'],
        ['shown', 'did nothing: 600 between binding attempts, 189 no JNI environment; ' +
          'Java raised 5'],
        ['publish UTF-16', '10', '10', '0', ''],
        ['hidden', ''],
        ['subscribe', '2', '2', '0', ''],
        ['hidden', ''],
        ['unsubscribe', '5', '0', '5', '1 channel not subscribed\n4 class or method not bound'],
        ['shown', 'did nothing: 1 channel not subscribed, 4 class or method not bound'],
      ]);
      assert.equal(await page.textContent('#bridge-exception .where'),
        'Last cleared Java exception (#7): publish UTF-16 on chan/<i>x</i>');
      assert.equal(await page.textContent('#bridge-exception .text'), `${longText}… (cut)`);
      assert.equal(await page.locator('#bridge-panel b, #bridge-panel i').count(), 0,
        'text of the status is never parsed as HTML');

      // Nothing of the page is wider than the screen, and nothing of the panel leaves the panel.
      const fit = await page.evaluate(() => {
        const panel = document.getElementById('bridge-panel').getBoundingClientRect();
        const outside = [...document.querySelectorAll('#bridge-panel *')]
          .filter((e) => e.getBoundingClientRect().right > panel.right + 0.5)
          .map((e) => e.id || e.className || e.tagName);
        return { pageWidth: document.documentElement.scrollWidth, outside };
      });
      assert.deepEqual(fit, { pageWidth: 390, outside: [] });
      assert.deepEqual(errors, []);
      await page.close();

      // Every state of the binding, in words.
      const states = [
        [{ state: 'notBuilt', attempts: 0 }, 'not built yet'],
        [{ state: 'noEnvironmentYet', retryInMillis: 2500 }, 'no JVM yet, next attempt in 2.5 s'],
        [{ state: 'classNotFound', attempts: 2 }, 'class not found, the next call tries again'],
        [{ state: 'bound' }, 'bound'],
        [{ state: 'boundMethodMissing', missingMethods: ['publish', 'subscribe'] },
          'bound without publish, subscribe'],
        [{ state: 'closedForExit' }, 'closed for process exit'],
      ];
      for (const [binding, words] of states) {
        const shown = await pageWithStatus(context, statusOf(binding));
        assert.equal(await shown.page.textContent('#bridge-binding'), words, binding.state);
        assert.equal(await shown.page.textContent('#bridge-exception'),
          'No Java exception cleared.');
        assert.deepEqual(shown.errors, []);
        await shown.page.close();
      }
    } finally {
      await context.close();
    }
  });

test('a client that stops reading loses messages without slowing native publishing',
  { timeout: 240000 }, async () => {
    const demo = await startDemo(program, ['--load', '10000']);
    try {
      const reader = await openPage(demo.pageUrl());
      // The publish rate that native code reaches, as the average of the next `count` figures.
      const rate = async (count) => {
        const figuresNow = () => reader.page.evaluate(() => window.recorded
          .filter((r) => r[1] === 'figures').map((r) => JSON.parse(r[2]).messagesPerSecond));
        const start = (await figuresNow()).length;
        const samples = await poll(`${count} figures`, async () => {
          const all = await figuresNow();
          return all.length >= start + count && all.slice(start, start + count);
        }, { timeoutMs: 30000 });
        return samples.reduce((sum, r) => sum + r, 0) / samples.length;
      };
      await poll('the load to run', () => reader.page.evaluate(() =>
        (window.velmora.state.figures.at(-1) || {}).messagesPerSecond > 1000), { timeoutMs: 30000 });
      const without = await rate(10);

      const stalled = await openStalledStream(demo.port);
      try {
        const dropped = await poll('the stalled client to lose messages', async () => {
          const client = (await stats(demo.port)).clients.find((c) => c.label === 'stalled');
          return client && client.dropped > 0 && client.dropped;
        }, { timeoutMs: 90000, intervalMs: 250 });
        const withStalled = await rate(10);
        console.log(`publish rate without the stalled client ${without.toFixed(0)}/s, with it ` +
          `${withStalled.toFixed(0)}/s; the stalled client lost ${dropped}`);
        assert.ok(withStalled >= 0.67 * without,
          `rate with a stalled client ${withStalled} against ${without} without`);
      } finally {
        stalled.close();
      }
      await reader.context.close();
    } finally {
      const end = await stopDemo(demo);
      assert.deepEqual(end, { code: 0, signal: null }, demo.stderr.join('\n'));
      assert.deepEqual(jniWarnings(demo), []);
    }
  });
