// The road benchmark, run by hand: native publish -> example web service -> page in headless
// Chromium -> publish over its WebSocket -> native handler, timed on probe messages inside a
// background load, and a flood with a reading page and a client that stopped reading. README.md
// beside this file says how to run it and what it measured.
//
// The pages are opened as /?bench=NAME and not driven by any tool: a driver's instrumentation of
// every stream message would cost the browser more than the page's own work. Each page follows
// the service over its WebSocket, echoes the probes itself over the same socket and reports its
// counts every second on the channel "bench/pages", which this script follows. With --pages each
// page is a Chromium process of its own (its own profile under --profiles); with --tabs all the
// pages are tabs of one Chromium process, one profile.
//
// The run's token reaches the pages through the DevTools protocol on the pipe that Chromium was
// started with (--remote-debugging-pipe: only this script holds its ends), never through a command
// line or an address that a profile keeps: each tab opens one of the service's files that needs no
// token, gets the token put into the origin's localStorage (where the page's client module looks
// when the address has no #token=) and is sent on to /?bench=NAME; then this script detaches from
// it, so that no tool instruments the page while it is measured.
//
// Usage: node bench/web_road.mjs --demo build/release/bin/velmora_web_demo
//          [--loads 100,1000,10000] [--pages 1,10] [--tabs 10] [--seconds 30] [--warmup 5]
//          [--probe-rate 50] [--flood-seconds 60] [--flood-warmup 15] [--profiles DIR]
//          [--soak-seconds 0] [--soak-pages 10] [--soak-stalled 20]

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import {
  chromiumArgs, chromiumPath, demoReport, descriptors, openStalledSocket, openStalledStream,
  openStream, poll, processesHolding, startDemo, stats, stopDemo,
} from '../tests/web/support.mjs';

const { values: options } = parseArgs({
  options: {
    demo: { type: 'string' },
    loads: { type: 'string', default: '100,1000,10000' },
    pages: { type: 'string', default: '1,10' },
    tabs: { type: 'string', default: '10' },
    seconds: { type: 'string', default: '30' },
    warmup: { type: 'string', default: '5' },
    'probe-rate': { type: 'string', default: '50' },
    'flood-seconds': { type: 'string', default: '60' },
    'flood-warmup': { type: 'string', default: '15' },
    'soak-seconds': { type: 'string', default: '0' },
    'soak-pages': { type: 'string', default: '10' },
    'soak-stalled': { type: 'string', default: '20' },
    profiles: { type: 'string', default: path.join('build', 'release', 'bench-web-profiles') },
  },
});
if (!options.demo) {
  console.error('usage: node bench/web_road.mjs --demo PATH [options] (see the file)');
  process.exit(2);
}
const list = (text) => text.split(',').filter(Boolean).map(Number);
const seconds = Number(options.seconds);
const warmup = Number(options.warmup);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const browserPath = chromiumPath();

// Starts Chromium with the DevTools protocol on a pipe (its descriptors 3 and 4, messages ended by
// a NUL byte) and no window. The result's send(method, params, sessionId) resolves to the
// command's result; close() ends the browser.
function launchOverPipe(args) {
  const child = spawn(browserPath, [...args, '--remote-debugging-pipe'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const [toBrowser, fromBrowser] = [child.stdio[3], child.stdio[4]];
  const waiting = new Map();
  let next = 1;
  let rest = Buffer.alloc(0);
  const fail = (error) => {
    for (const { reject } of waiting.values()) reject(error);
    waiting.clear();
  };
  fromBrowser.on('data', (chunk) => {
    rest = Buffer.concat([rest, chunk]);
    for (let end; (end = rest.indexOf(0)) >= 0;) {
      const message = JSON.parse(rest.subarray(0, end).toString('utf8'));
      rest = rest.subarray(end + 1);
      const pending = message.id !== undefined && waiting.get(message.id);
      if (!pending) continue; // an event: nothing here listens to any
      waiting.delete(message.id);
      if (message.error) pending.reject(new Error(`${pending.method}: ${message.error.message}`));
      else pending.resolve(message.result);
    }
  });
  fromBrowser.on('error', fail);
  toBrowser.on('error', fail);
  child.on('exit', () => fail(new Error('the browser ended')));
  return {
    send: (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
      const id = next;
      next += 1;
      waiting.set(id, { resolve, reject, method });
      toBrowser.write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    }),
    close: () => {
      child.kill();
      toBrowser.destroy();
      fromBrowser.destroy();
    },
  };
}

// Opens the demo's page at /`search` in a new tab of `browser` with the run's token, which goes to
// the origin's localStorage rather than into the address (see the top of this file).
async function openPage(browser, demo, search) {
  const { targetId } = await browser.send('Target.createTarget', { url: `${demo.url}style.css` });
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await browser.send('Runtime.evaluate',
      { expression, returnByValue: true }, sessionId);
    if (exceptionDetails) throw new Error(`in the tab: ${exceptionDetails.text}`);
    return result.value;
  };
  await poll('a tab on the service\'s origin', () => evaluate(
    `location.origin === ${JSON.stringify(new URL(demo.url).origin)} && ` +
    'document.readyState === \'complete\'').catch(() => false), { timeoutMs: 30000 });
  await evaluate(`localStorage.setItem('velmora-token', ${JSON.stringify(demo.token)}); ` +
    `location.replace(${JSON.stringify(`/${search}`)}); true`);
  await browser.send('Target.detachFromTarget', { sessionId });
}

// Opens `count` pages, each in a browser process of its own or, with `tabs`, all as tabs of one
// browser process, and follows their reports. The result's counts() gives the latest report of
// every page; close() ends the browsers.
async function openPages(demo, count, tabs = false) {
  const reports = await openStream(demo.port, { query: '?label=bench&channel=bench%2Fpages' });
  // Each report keeps when it came, so that a page's rate is taken between two of its reports.
  reports.events.push = (...events) => {
    for (const e of events) e.at = performance.now();
    return Array.prototype.push.apply(reports.events, events);
  };
  const browsers = [];
  const browser = (name) => {
    const profile = path.resolve(options.profiles, name);
    fs.rmSync(profile, { recursive: true, force: true });
    fs.mkdirSync(profile, { recursive: true, mode: 0o700 });
    const opened = launchOverPipe([...chromiumArgs(), '--no-startup-window',
      `--user-data-dir=${profile}`]);
    browsers.push(opened);
    return opened;
  };
  const close = () => {
    for (const b of browsers) b.close();
    reports.close();
  };
  const counts = () => {
    const latest = new Map();
    for (const e of reports.events) {
      if (e.event !== 'message') continue;
      const report = JSON.parse(e.data).message;
      latest.set(report.page, { ...report, at: e.at });
    }
    return latest;
  };
  try {
    if (tabs) {
      const one = browser('tabs');
      for (let i = 0; i < count; i += 1) await openPage(one, demo, `?bench=page-${i}`);
    } else {
      await Promise.all(Array.from({ length: count },
        (_, i) => openPage(browser(`page-${i}`), demo, `?bench=page-${i}`)));
    }
    try {
      await poll(`${count} pages to report`, () => counts().size === count, { timeoutMs: 90000 });
    } catch (e) {
      throw new Error(`${counts().size} of ${count} pages reported within 90 s`);
    }
    tokenNowhereElse(demo);
  } catch (e) {
    close();
    throw e;
  }
  return { counts, close };
}

// Fails when a process of this machine holds the run's token in its command line or environment,
// where other local users or the programs it starts would read it.
function tokenNowhereElse(demo) {
  const holding = processesHolding(demo.token);
  if (holding.length > 0) {
    throw new Error(`the token is on the command line or in the environment of ${
      holding.map((p) => `${p.program} (${p.pid}, ${p.where})`).join(', ')}`);
  }
}

// The load messages each page got per second between its reports in two sets of reports: the
// fewest and the most over the pages.
function perPage(before, after) {
  const rates = [...after.entries()].map(([page, r]) =>
    (r.load - before.get(page).load) / ((r.at - before.get(page).at) / 1000));
  return { min: Math.min(...rates), max: Math.max(...rates) };
}

function sum(latest) {
  const total = { load: 0, gaps: 0, dropped: 0, events: 0, idGaps: 0, duplicates: 0,
    outOfOrder: 0 };
  for (const r of latest.values()) {
    for (const key of Object.keys(total)) total[key] += r[key] ?? 0;
  }
  return total;
}

const report = demoReport;

async function probeRun(load, pageCount, tabs) {
  const demo = await startDemo(options.demo,
    ['--load', String(load), '--load-paused', '--probe-rate', options['probe-rate']]);
  let pages;
  try {
    pages = await openPages(demo, pageCount, tabs);
    demo.child.kill('SIGUSR2');
    await sleep(warmup * 1000);
    await report(demo);
    const startCounts = pages.counts();
    const before = sum(startCounts);
    await sleep(seconds * 1000);
    const result = await report(demo);
    // The pages report once a second; wait for a report that covers the end of the run.
    await sleep(1500);
    const endCounts = pages.counts();
    const after = sum(endCounts);
    return { load, pages: pageCount, tabs, ...result, pageDropped: after.dropped - before.dropped,
      pageGaps: after.gaps - before.gaps, perPage: perPage(startCounts, endCounts) };
  } finally {
    if (pages) pages.close();
    await stopDemo(demo);
  }
}

async function floodRun(floodSeconds) {
  const demo = await startDemo(options.demo, ['--load', '10000', '--load-paused']);
  let pages;
  let stalled;
  try {
    pages = await openPages(demo, 1);
    stalled = await openStalledStream(demo.port);
    tokenNowhereElse(demo);
    demo.child.kill('SIGUSR2');
    // Long enough for the stalled client's queue to fill (1.6 s at this rate), after which
    // memory should stay where it is. The service closes the stalled stream once its socket has
    // taken nothing for 10 s (its idle timeout), so the stalled client is looked at before that.
    const stalledAtStart = await poll('the stalled client\'s queue to fill', async () => {
      const client = (await stats(demo.port)).clients.find((c) => c.label === 'stalled');
      return client && client.dropped > 0 && client;
    }, { timeoutMs: 8000, intervalMs: 100 });
    await sleep(Number(options['flood-warmup']) * 1000);
    const start = await report(demo);
    const before = sum(pages.counts());
    await sleep(floodSeconds * 1000);
    const end = await report(demo);
    const stalledAtEnd = (await stats(demo.port)).clients.find((c) => c.label === 'stalled') ||
      { dropped: 'closed', queued: 'closed' };
    await sleep(1500);
    const after = sum(pages.counts());
    return {
      seconds: floodSeconds,
      publishedPerSecond: end.publishedPerSecond,
      readerLoad: after.load - before.load, readerDropped: after.dropped, readerGaps: after.gaps,
      stalledDropped: [stalledAtStart.dropped, stalledAtEnd.dropped],
      stalledQueued: [stalledAtStart.queued, stalledAtEnd.queued],
      residentKiB: [start.residentKiB, end.residentKiB],
      heapAfterGcKiB: [start.heapAfterGcKiB, end.heapAfterGcKiB],
    };
  } finally {
    if (stalled) stalled.close();
    if (pages) pages.close();
    await stopDemo(demo);
  }
}

// The soak: `--soak-seconds` at 10,000 messages per second with `--soak-pages` pages (each a
// browser process of its own) and `--soak-stalled` stalled readers (half on the event stream,
// half on the socket, each opened again once the service has closed it for taking nothing). Every
// page follows every channel, so the events it got, the ids it missed beyond the drops it was
// told, the ids it got twice and those that came after a later one say whether the service lost,
// duplicated or reordered anything. The heap after a full collection and the descriptors are
// taken before the pages come and once they and the stalled readers have gone.
async function soakRun(soakSeconds, pageCount, stalledCount) {
  const demo = await startDemo(options.demo, ['--load', '10000', '--load-paused']);
  let pages;
  const stalled = new Map();
  let reopened = 0;
  try {
    await sleep(2000);
    const start = { ...(await report(demo)), descriptors: descriptors(demo.child.pid) };
    pages = await openPages(demo, pageCount);
    const openStalled = async (i) => {
      const label = `soak-stalled-${i}`;
      stalled.set(label, i % 2 === 0 ? await openStalledStream(demo.port, label)
        : await openStalledSocket(demo.port, { label, channels: ['load'] }));
    };
    for (let i = 0; i < stalledCount; i += 1) await openStalled(i);
    tokenNowhereElse(demo);
    demo.child.kill('SIGUSR2');
    // The publish rate of the report during the soak counts from here.
    await report(demo);
    const until = Date.now() + soakSeconds * 1000;
    let stalledDropped = 0;
    const lastDropped = new Map();
    while (Date.now() < until) {
      await sleep(1000);
      const s = await stats(demo.port);
      for (const c of s.clients) {
        if (c.label.startsWith('soak-stalled-')) lastDropped.set(`${c.label}/${c.id}`, c.dropped);
      }
      for (let i = 0; i < stalledCount; i += 1) {
        const label = `soak-stalled-${i}`;
        if (!s.clients.some((c) => c.label === label)) {
          stalled.get(label).close();
          await openStalled(i);
          reopened += 1;
        }
      }
    }
    stalledDropped = [...lastDropped.values()].reduce((a, b) => a + b, 0);
    const during = await report(demo);
    // The pages report once a second: a report that covers the end of the run.
    await sleep(1500);
    const got = sum(pages.counts());
    pages.close();
    pages = null;
    for (const reader of stalled.values()) reader.close();
    stalled.clear();
    await poll('every client to be gone', async () => (await stats(demo.port)).clients
      .length === 0, { timeoutMs: 30000, intervalMs: 250 });
    const end = { ...(await report(demo)), descriptors: descriptors(demo.child.pid) };
    return {
      seconds: soakSeconds, pages: pageCount, stalled: stalledCount,
      publishedPerSecond: during.publishedPerSecond, events: got.events,
      lost: got.idGaps - got.dropped, droppedTold: got.dropped, duplicated: got.duplicates,
      outOfOrder: got.outOfOrder, stalledReopened: reopened, stalledDropped,
      heapAfterGcKiB: [start.heapAfterGcKiB, during.heapAfterGcKiB, end.heapAfterGcKiB],
      descriptors: [start.descriptors, end.descriptors],
      residentKiB: [start.residentKiB, end.residentKiB],
    };
  } finally {
    for (const reader of stalled.values()) reader.close();
    if (pages) pages.close();
    await stopDemo(demo);
  }
}

const soakSeconds = Number(options['soak-seconds']);
if (soakSeconds > 0) {
  const r = await soakRun(soakSeconds, Number(options['soak-pages']),
    Number(options['soak-stalled']));
  console.error(JSON.stringify(r));
  console.log(`Soak of ${r.seconds} s at 10,000 msg/s with ${r.pages} pages and ${r.stalled} ` +
    `stalled readers: publish rate ${r.publishedPerSecond.toFixed(0)} msg/s; the pages got ` +
    `${r.events} events, lost ${r.lost} (beyond ${r.droppedTold} drops told), duplicated ` +
    `${r.duplicated}, out of order ${r.outOfOrder}; the stalled readers were opened again ` +
    `${r.stalledReopened} times and lost ${r.stalledDropped} events while kept; heap after GC ` +
    `${r.heapAfterGcKiB.join(' -> ')} KiB (before, during, after), descriptors ` +
    `${r.descriptors.join(' -> ')}, resident memory ${r.residentKiB.join(' -> ')} KiB`);
  process.exit(0);
}

const rows = [];
const configurations = [
  ...list(options.pages).map((count) => ({ count, tabs: false })),
  ...list(options.tabs).map((count) => ({ count, tabs: true })),
];
const browserWords = ({ count, tabs }) => (tabs ? `${count} tabs, 1 process`
  : `${count} process${count === 1 ? '' : 'es'}`);
for (const configuration of configurations) {
  for (const load of list(options.loads)) {
    // A configuration that the machine cannot carry is reported as such, and the others still run.
    try {
      const r = await probeRun(load, configuration.count, configuration.tabs);
      rows.push(r);
      console.error(JSON.stringify(r));
    } catch (e) {
      rows.push({ load, pages: configuration.count, tabs: configuration.tabs,
        failed: String(e.message).split('\n')[0] });
      console.error(`${browserWords(configuration)}, load ${load}: ${e.stack}`);
    }
  }
}
if (rows.length > 0) {
  console.log('| pages | load msg/s | native probes p50 / p99 µs | Java probes p50 / p99 µs | ' +
    'native/Java p50 | probes native + Java | publish rate msg/s | load per page msg/s | ' +
    'page drops / gaps |');
  console.log('|---|---:|---:|---:|---:|---:|---:|---:|---:|');
}
for (const r of rows) {
  const pages = browserWords({ count: r.pages, tabs: r.tabs });
  if (r.failed) {
    console.log(`| ${pages} | ${r.load} | did not complete: ${r.failed} | | | | | | |`);
    continue;
  }
  const perPageText = r.perPage.min.toFixed(0) === r.perPage.max.toFixed(0)
    ? r.perPage.min.toFixed(0) : `${r.perPage.min.toFixed(0)}–${r.perPage.max.toFixed(0)}`;
  console.log(`| ${pages} | ${r.load} | ${r.native.p50Micros} / ${r.native.p99Micros} | ` +
    `${r.java.p50Micros} / ${r.java.p99Micros} | ` +
    `${(r.native.p50Micros / r.java.p50Micros).toFixed(3)} | ` +
    `${r.native.count} + ${r.java.count} | ${r.publishedPerSecond.toFixed(0)} | ` +
    `${perPageText} | ${r.pageDropped} / ${r.pageGaps} |`);
}

const floodSeconds = Number(options['flood-seconds']);
if (floodSeconds > 0) {
  const f = await floodRun(floodSeconds);
  console.error(JSON.stringify(f));
  console.log();
  console.log(`Flood of ${f.seconds} s at 10,000 msg/s: publish rate ` +
    `${f.publishedPerSecond.toFixed(0)} msg/s; the reading page got ${f.readerLoad} load messages, ` +
    `dropped ${f.readerDropped}, missed ${f.readerGaps}; the stalled client had dropped ` +
    `${f.stalledDropped[0]} with ${f.stalledQueued[0]} queued when its queue was full, and at ` +
    `the end: ${f.stalledDropped[1]} dropped, ${f.stalledQueued[1]} queued; resident memory ${f.residentKiB[0]} -> ${f.residentKiB[1]} KiB; ` +
    `Java heap after GC ${f.heapAfterGcKiB[0]} -> ${f.heapAfterGcKiB[1]} KiB`);
}
