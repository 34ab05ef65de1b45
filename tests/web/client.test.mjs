// The pages' client module (velmora-client.js) in headless Chromium, through the demo page that
// uses it: ten tabs of one browser profile all connect, receive and get their own answers (a
// browser keeps at most six HTTP/1.1 connections to one host, which ten event streams would
// exceed); a page that meets full slots waits the service's delay and gets in once a slot frees;
// a paused service shows as stalled and then resumes without a missing id; and a socket the
// service closes is reopened and resumes after its last id.
//
// Environment: VELMORA_WEB_DEMO (the native program), VELMORA_WEB_OUTPUT (a folder of the build
// tree for the browser profiles).

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  jniWarnings, launchBrowser, openSocket, poll, startDemo, stats, stopDemo,
} from './support.mjs';

const program = process.env.VELMORA_WEB_DEMO;
const output = process.env.VELMORA_WEB_OUTPUT;
assert.ok(program && output, 'VELMORA_WEB_DEMO and VELMORA_WEB_OUTPUT must be set');

let browser;

before(async () => {
  browser = await launchBrowser(path.join(output, 'profiles'));
});

after(async () => {
  if (browser) await browser.close();
});

// A tab of the given context that records every id it gets, every drop and every state of its
// client, with the state's detail and the time it came (Date.now()).
async function openTab(context, url) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(() => {
    window.recorded = { ids: [], states: [] };
  });
  await page.goto(url, { timeout: 30000 });
  await poll('the page\'s client', () => page.evaluate(() => window.velmora.client !== null));
  await page.evaluate(() => {
    window.velmora.onMessage((e) => window.recorded.ids.push(e.id));
    window.velmora.client.on('state', (state, detail) =>
      window.recorded.states.push([state, detail, Date.now()]));
  });
  return { page, errors };
}

const shownState = (page) => page.getAttribute('#state', 'data-state');

// The ids a page got, with the drops it was told: none missing, none twice.
async function assertNoIdMissing(page, from) {
  const { ids, dropped } = await page.evaluate(() => ({ ids: window.recorded.ids,
    dropped: window.velmora.state.dropped }));
  const after = ids.filter((id) => id >= from);
  assert.ok(after.length > 10, `ids after ${from}: ${after.length}`);
  const gaps = after.slice(1).map((id, i) => [after[i], id]).filter(([a, b]) => b !== a + 1);
  assert.deepEqual(gaps, [], 'consecutive ids');
  assert.equal(dropped, 0);
}

async function sendFromPage(page, channel, text) {
  await page.selectOption('#send-channel', channel);
  await page.fill('#send-text', text);
  await page.click('#send-button');
}

test('ten tabs of one profile all connect, receive and get their own answers',
  { timeout: 300000 }, async () => {
    const demo = await startDemo(program, ['--check-jni']);
    const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
    try {
      const tabs = [];
      for (let i = 0; i < 10; i += 1) tabs.push(await openTab(context, demo.pageUrl()));
      for (const [i, tab] of tabs.entries()) {
        await poll(`tab ${i} to be open`, async () => (await shownState(tab.page)) === 'open',
          { timeoutMs: 30000 });
      }
      await poll('ten socket clients', async () => (await stats(demo.port)).clients
        .filter((c) => c.label === 'page' && c.transport === 'ws').length === 10);
      for (const [i, tab] of tabs.entries()) {
        await poll(`tab ${i} to receive`, () => tab.page.evaluate(() =>
          window.recorded.ids.length >= 5), { timeoutMs: 30000 });
        await poll(`native/echo to be offered in tab ${i}`, () => tab.page.evaluate(() =>
          window.velmora.state.nativeChannels.includes('native/echo')));
      }
      for (const [i, tab] of tabs.entries()) {
        await sendFromPage(tab.page, 'native/echo', `from tab ${i}`);
      }
      for (const [i, tab] of tabs.entries()) {
        await poll(`the answer in tab ${i}`, async () =>
          (await tab.page.textContent('#answer'))
            .startsWith(`echo-handler answered "from tab ${i}" in `), { timeoutMs: 30000 });
      }
      // The answers go to every page that follows the channel, and each page shows only the
      // answer to what it sent itself.
      for (const [i, tab] of tabs.entries()) {
        const answers = await tab.page.evaluate(() => window.velmora.state.answers.map((a) => a.text));
        assert.deepEqual(answers, [`from tab ${i}`], `tab ${i}`);
      }
      assert.deepEqual(tabs.flatMap((t) => t.errors), []);
    } finally {
      await context.close();
      const end = await stopDemo(demo);
      assert.deepEqual(end, { code: 0, signal: null }, demo.stderr.join('\n'));
      assert.deepEqual(jniWarnings(demo), []);
    }
  });

test('a page that meets full slots waits the service\'s delay and gets in once one frees',
  { timeout: 180000 }, async () => {
    const demo = await startDemo(program);
    const context = await browser.newContext();
    const fillers = [];
    try {
      const { maxClients } = await stats(demo.port);
      for (let i = 0; i < maxClients; i += 1) {
        fillers.push(await openSocket(demo.port, { hello: { label: 'filler', channels: [] } }));
      }
      await poll('every slot to be taken', async () =>
        (await stats(demo.port)).clients.length === maxClients, { timeoutMs: 15000 });
      const tab = await openTab(context, demo.pageUrl());
      await poll('the page to show the refusal', async () =>
        (await shownState(tab.page)) === 'refused', { timeoutMs: 30000 });
      // In words: busy, when it tries again (counted down, in whole seconds rounded up, from the
      // service's 2 s and up to a tenth more), and why.
      assert.match(await tab.page.textContent('#state'), /^busy, retrying in [0-3] s$/);
      assert.equal(await tab.page.textContent('#state-why'),
        `The service refused the stream: too many clients (at most ${maxClients})`);
      assert.equal(await tab.page.isVisible('#state-why'), true);
      // Twice refused, each time waiting what the service said (and no more than a tenth over).
      await poll('a second refusal', () => tab.page.evaluate(() =>
        window.recorded.states.filter(([s]) => s === 'refused').length >= 2), { timeoutMs: 30000 });
      const waits = await tab.page.evaluate(() => window.recorded.states
        .filter(([s]) => s === 'refused').map(([, d]) => d.retryInMs));
      for (const wait of waits) assert.ok(wait >= 2000 && wait <= 2200, `waited ${waits}`);

      fillers.pop().close();
      await poll('the page to get in', async () => (await shownState(tab.page)) === 'open',
        { timeoutMs: 30000 });
      await poll('the page to receive', () => tab.page.evaluate(() =>
        window.recorded.ids.length >= 3), { timeoutMs: 30000 });
      assert.deepEqual(tab.errors, []);
    } finally {
      for (const f of fillers) f.close();
      await context.close();
      await stopDemo(demo);
    }
  });

// Runs `body` with a demo that publishes 200 messages a second and a tab open on it; `pause()`
// and `resume()` stop and continue the service's process (SIGSTOP, SIGCONT).
async function withPausableTab(body) {
  const demo = await startDemo(program, ['--load', '200']);
  const context = await browser.newContext();
  let paused = false;
  try {
    const tab = await openTab(context, demo.pageUrl());
    await poll('the page to be open', async () => (await shownState(tab.page)) === 'open',
      { timeoutMs: 30000 });
    await body({ demo, tab,
      pause: () => { demo.child.kill('SIGSTOP'); paused = true; },
      resume: () => { demo.child.kill('SIGCONT'); paused = false; } });
  } finally {
    if (paused) demo.child.kill('SIGCONT');
    await context.close();
    await stopDemo(demo);
  }
}

test('a paused service shows as stalled, and then resumes without a missing id',
  { timeout: 180000 }, () => withPausableTab(async ({ demo, tab, pause, resume }) => {
    await poll('load to arrive', () => tab.page.evaluate(() => window.recorded.ids.length > 50),
      { timeoutMs: 30000 });
    const from = await tab.page.evaluate(() => window.recorded.ids.at(-1));
    const client = await tab.page.evaluate(() => window.velmora.state.client);
    const statesBefore = await tab.page.evaluate(() => window.recorded.states.length);
    pause();
    const pausedAt = Date.now();
    await poll('the page to show the stall', async () =>
      (await shownState(tab.page)) === 'stalled', { timeoutMs: 15000, intervalMs: 100 });
    // Six seconds in all, then the service goes on: well past the stall's 3.5 s, and 4 s short of
    // the service's idle timeout (10 s), past which the service would end the socket itself.
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, 6000 - (Date.now() - pausedAt))));
    resume();
    await poll('the page to be open again', async () => (await shownState(tab.page)) === 'open',
      { timeoutMs: 30000 });
    // Open again on the same socket: the frames resumed, with no reconnect (which would show
    // open too, with another client id).
    assert.equal(await tab.page.evaluate(() => window.velmora.state.client), client);
    const states = await tab.page.evaluate((n) => window.recorded.states.slice(n)
      .map(([state]) => state), statesBefore);
    assert.deepEqual(states, ['stalled', 'open']);
    const now = (await stats(demo.port)).lastEventId;
    await poll('the page to catch up', () => tab.page.evaluate((n) =>
      window.recorded.ids.at(-1) > n, now), { timeoutMs: 30000 });
    await assertNoIdMissing(tab.page, from);
    assert.deepEqual(tab.errors, []);
  }));

// The client replaces a socket silent for 20 s. It shows "stalled" after 3.5 s of silence (its
// watch runs every 250 ms), so the replacement comes about 16.5 s after the stall: between 14 s
// and 19 s allows 2.5 s either way for a busy machine's timers, and one 200 s would not come.
test('a socket silent for 20 s is replaced', { timeout: 180000 },
  () => withPausableTab(async ({ tab, pause, resume }) => {
    const statesBefore = await tab.page.evaluate(() => window.recorded.states.length);
    pause();
    await poll('the socket to be replaced', () => tab.page.evaluate((n) => window.recorded.states
      .slice(n).some(([state]) => state === 'connecting'), statesBefore),
    { timeoutMs: 30000, intervalMs: 200 });
    resume();
    const states = await tab.page.evaluate((n) => window.recorded.states.slice(n), statesBefore);
    const stalled = states.find(([state]) => state === 'stalled');
    const replaced = states.find(([state]) => state === 'connecting');
    assert.ok(stalled && stalled[2] < replaced[2], JSON.stringify(states));
    const afterMs = replaced[2] - stalled[2];
    assert.ok(afterMs > 14000 && afterMs < 19000, `replaced ${afterMs} ms after the stall`);
    await poll('the page to be open again', async () => (await shownState(tab.page)) === 'open',
      { timeoutMs: 30000 });
  }));

test('a refused token closes the client for good, and a failing address backs off doubling',
  { timeout: 120000 }, async () => {
    const demo = await startDemo(program);
    const context = await browser.newContext();
    try {
      const wrong = demo.token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
      const tab = await openTab(context, `${demo.url}#token=${wrong}`);
      await poll('the client to close for good', () => tab.page.evaluate(() =>
        window.velmora.client.state === 'closed'), { timeoutMs: 15000 });
      const closedStates = await tab.page.evaluate(() => window.recorded.states.length);
      // Three seconds more (twelve times the first backoff) bring no attempt.
      await new Promise((resolve) => setTimeout(resolve, 3000));
      assert.equal(await tab.page.evaluate(() => window.recorded.states.length), closedStates);

      // An address that never upgrades, and whose plain GET says neither busy (503) nor refused
      // (403): each attempt's wait is the backoff, doubling from 100 ms to at most 1.6 s, each
      // drawn between half of it and all of it.
      const waits = await tab.page.evaluate(async (token) => {
        const { connect } = await import('/velmora-client.js');
        const client = connect({ token, url: `ws://${location.host}/nothing`,
          backoffMs: [100, 1600], label: 'backoff' });
        const seen = [];
        client.on('state', (state, detail) => {
          if (state === 'connecting' && detail.retryInMs !== undefined) seen.push(detail.retryInMs);
        });
        await new Promise((resolve) => {
          const timer = setInterval(() => {
            if (seen.length >= 7) {
              clearInterval(timer);
              resolve();
            }
          }, 50);
        });
        client.close();
        return seen;
      }, demo.token);
      for (const [n, wait] of waits.entries()) {
        const full = Math.min(1600, 100 * 2 ** n);
        assert.ok(wait >= full / 2 - 1 && wait <= full + 1, `wait ${n}: ${wait} ms of ${waits}`);
      }
      assert.deepEqual(tab.errors, []);
    } finally {
      await context.close();
      await stopDemo(demo);
    }
  });

test('a socket that the service closes is reopened and resumes after its last id',
  { timeout: 180000 }, async () => {
    const demo = await startDemo(program, ['--load', '1000']);
    const context = await browser.newContext();
    try {
      const tab = await openTab(context, demo.pageUrl());
      await poll('the page to be open', async () => (await shownState(tab.page)) === 'open',
        { timeoutMs: 30000 });
      await poll('load to arrive', () => tab.page.evaluate(() => window.recorded.ids.length > 100),
        { timeoutMs: 30000 });
      const first = await tab.page.evaluate(() => ({ client: window.velmora.state.client,
        from: window.recorded.ids.at(-1) }));
      // A message over the service's size limit makes it close the socket (1009).
      const status = await tab.page.evaluate(() =>
        window.velmora.send('t/too-big', 'x'.repeat(70 * 1024)));
      assert.equal(status, 0, 'the publish ended with the socket');
      await poll('a new client', () => tab.page.evaluate((n) =>
        window.velmora.state.client !== n, first.client), { timeoutMs: 30000 });
      await poll('the page to be open again', async () => (await shownState(tab.page)) === 'open',
        { timeoutMs: 30000 });
      const now = (await stats(demo.port)).lastEventId;
      await poll('the page to catch up', () => tab.page.evaluate((n) =>
        window.recorded.ids.at(-1) > n, now), { timeoutMs: 30000 });
      await assertNoIdMissing(tab.page, first.from);
      assert.deepEqual(tab.errors, []);
    } finally {
      await context.close();
      await stopDemo(demo);
    }
  });
