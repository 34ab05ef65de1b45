// The road benchmark, run by hand: native publish -> example web service -> page in headless
// Chromium -> POST -> native handler, timed on probe messages inside a background load, and a
// flood with a reading page and a client that stopped reading. README.md beside this file says how
// to run it and what it measured.
//
// Usage: node bench/web_road.mjs --demo build/release/bin/velmora_web_demo
//          [--loads 100,1000,10000] [--pages 1,10] [--seconds 20] [--warmup 5]
//          [--probe-rate 50] [--flood-seconds 60] [--profiles DIR]

import path from 'node:path';
import { parseArgs } from 'node:util';

import {
  launchBrowser, openStalledStream, poll, startDemo, stats, stopDemo,
} from '../tests/web/support.mjs';

const { values: options } = parseArgs({
  options: {
    demo: { type: 'string' },
    loads: { type: 'string', default: '100,1000,10000' },
    pages: { type: 'string', default: '1,10' },
    seconds: { type: 'string', default: '20' },
    warmup: { type: 'string', default: '5' },
    'probe-rate': { type: 'string', default: '50' },
    'flood-seconds': { type: 'string', default: '60' },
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

const browser = await launchBrowser(options.profiles);

// Opens a page in a context of its own that echoes every probe back to native code, and counts
// the load messages it gets and the gaps among them.
async function openEchoingPage(url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url, { timeout: 60000 });
  await page.evaluate(() => {
    window.bench = { load: 0, gaps: 0, last: -1 };
    window.velmora.onMessage((e) => {
      if (e.channel === 'bench/probe') {
        window.velmora.send('bench/probe-return', JSON.stringify(e.message));
      } else if (e.channel === 'load') {
        const n = Number(e.message.slice(5));
        if (window.bench.last >= 0 && n !== window.bench.last + 1) {
          window.bench.gaps += n - window.bench.last - 1;
        }
        window.bench.last = n;
        window.bench.load += 1;
      }
    });
  });
  await poll('the page to connect', async () =>
    (await page.textContent('#state', { timeout: 60000 })) === 'connected', { timeoutMs: 90000 });
  return { context, page };
}

const pageCounts = (pages) => Promise.all(pages.map(({ page }) => page.evaluate(() => ({
  dropped: window.velmora.state.dropped, load: window.bench.load, gaps: window.bench.gaps,
})))).then((all) => all.reduce((sum, c) => ({ dropped: sum.dropped + c.dropped,
  load: sum.load + c.load, gaps: sum.gaps + c.gaps }), { dropped: 0, load: 0, gaps: 0 }));

// Asks the demo for a report (SIGUSR1) and waits for its line.
async function report(demo) {
  const seen = demo.stdout.filter((l) => l.startsWith('report ')).length;
  demo.child.kill('SIGUSR1');
  const line = await poll('a report', () =>
    demo.stdout.filter((l) => l.startsWith('report '))[seen], { timeoutMs: 30000 });
  return JSON.parse(line.slice('report '.length));
}

async function probeRun(load, pageCount) {
  const demo = await startDemo(options.demo,
    ['--load', String(load), '--load-paused', '--probe-rate', options['probe-rate']]);
  try {
    const pages = [];
    for (let i = 0; i < pageCount; i += 1) pages.push(await openEchoingPage(demo.url));
    demo.child.kill('SIGUSR2');
    await sleep(warmup * 1000);
    await report(demo);
    const before = await pageCounts(pages);
    await sleep(seconds * 1000);
    const result = await report(demo);
    const after = await pageCounts(pages);
    for (const { context } of pages) await context.close();
    return {
      load, pages: pageCount, ...result,
      pageDropped: after.dropped - before.dropped, pageGaps: after.gaps - before.gaps,
    };
  } finally {
    await stopDemo(demo);
  }
}

async function floodRun(floodSeconds) {
  const demo = await startDemo(options.demo, ['--load', '10000', '--load-paused']);
  let stalled;
  try {
    const reader = await openEchoingPage(demo.url);
    stalled = await openStalledStream(demo.port);
    demo.child.kill('SIGUSR2');
    await sleep(warmup * 1000);
    const start = await report(demo);
    const before = await pageCounts([reader]);
    await sleep(floodSeconds * 1000);
    const end = await report(demo);
    const after = await pageCounts([reader]);
    const stalledClient = (await stats(demo.port)).clients.find((c) => c.label === 'stalled');
    await reader.context.close();
    return {
      seconds: floodSeconds,
      publishedPerSecond: end.publishedPerSecond,
      readerLoad: after.load - before.load, readerDropped: after.dropped, readerGaps: after.gaps,
      stalledDropped: stalledClient ? stalledClient.dropped : null,
      residentKiB: [start.residentKiB, end.residentKiB],
      heapAfterGcKiB: [start.heapAfterGcKiB, end.heapAfterGcKiB],
    };
  } finally {
    if (stalled) stalled.close();
    await stopDemo(demo);
  }
}

const rows = [];
for (const pageCount of list(options.pages)) {
  for (const load of list(options.loads)) {
    const r = await probeRun(load, pageCount);
    rows.push(r);
    console.error(JSON.stringify(r));
  }
}
console.log('| pages | load msg/s | native probes p50 / p99 µs | Java probes p50 / p99 µs | ' +
  'native/Java p50 | probes | publish rate msg/s | page drops |');
console.log('|---|---|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.pages} | ${r.load} | ${r.native.p50Micros} / ${r.native.p99Micros} | ` +
    `${r.java.p50Micros} / ${r.java.p99Micros} | ` +
    `${(r.native.p50Micros / r.java.p50Micros).toFixed(3)} | ` +
    `${r.native.count} + ${r.java.count} | ${r.publishedPerSecond.toFixed(0)} | ` +
    `${r.pageDropped} |`);
}

const floodSeconds = Number(options['flood-seconds']);
if (floodSeconds > 0) {
  const f = await floodRun(floodSeconds);
  console.error(JSON.stringify(f));
  console.log();
  console.log(`Flood of ${f.seconds} s at 10,000 msg/s: publish rate ${f.publishedPerSecond.toFixed(0)}` +
    ` msg/s; reading page got ${f.readerLoad} load messages, dropped ${f.readerDropped}, ` +
    `gaps ${f.readerGaps}; stalled client dropped ${f.stalledDropped}; resident memory ` +
    `${f.residentKiB[0]} -> ${f.residentKiB[1]} KiB; Java heap after GC ` +
    `${f.heapAfterGcKiB[0]} -> ${f.heapAfterGcKiB[1]} KiB`);
}
await browser.close();
