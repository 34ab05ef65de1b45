// The page as a reader sees it, in Debian's headless Chromium on the live native web demo: each
// figure with its unit and a readable rounding, one chart per figure with axes, values and a
// legend in the colour of its line, a header that tells this page's count from the service's event
// ids, and a layout that fits 390 px (no sideways scroll, a message field one can type in) and
// 1920 px. The figures module's rounding, scales and time axis are checked in the browser too.
// The narrow screenshot of the README is saved here (web-demo-narrow.png).
//
// Environment: VELMORA_WEB_DEMO (the native program), VELMORA_WEB_OUTPUT (a folder of the build
// tree for the browser profiles and the screenshot).

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, poll, startDemo, stopDemo } from './support.mjs';

const program = process.env.VELMORA_WEB_DEMO;
const output = process.env.VELMORA_WEB_OUTPUT;
assert.ok(program && output, 'VELMORA_WEB_DEMO and VELMORA_WEB_OUTPUT must be set');

let browser;
let demo;

before(async () => {
  browser = await launchBrowser(path.join(output, 'page-profiles'));
  demo = await startDemo(program);
});

after(async () => {
  if (browser) await browser.close();
  if (demo) assert.deepEqual(await stopDemo(demo), { code: 0, signal: null });
});

// A page of the demo in a context of its own at the given width, once it shows figures.
async function openPage(width, height = 900) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(demo.pageUrl(), { timeout: 30000 });
  await poll(`ten figures at ${width} px`, () => page.evaluate(() => window.velmora.state.figures.length >= 10),
    { timeoutMs: 30000 });
  // The texts come once a second: wait for them in the channel table, so that it is full.
  await poll('the texts in the table', async () =>
    (await page.locator('#channels tr[data-channel="text/utf16"]').count()) === 1,
  { timeoutMs: 30000 });
  return { context, page, errors };
}

// What the charts show, read from the page: per chart its caption, tick labels, the line's
// colour, the legend's colours, the plot's top and bottom and the line's points.
const readCharts = (page) => page.$$eval('#charts figure.chart', (blocks) => blocks.map((b) => {
  const line = b.querySelector('path.line');
  const name = b.querySelector('.name');
  const grid = [...b.querySelectorAll('.axis.y line.grid')].map((l) => Number(l.getAttribute('y1')));
  return {
    series: b.dataset.series,
    caption: b.querySelector('figcaption').textContent.replace(/\s+/g, ' ').trim(),
    yTicks: [...b.querySelectorAll('.axis.y text')].map((t) => t.textContent),
    xTicks: [...b.querySelectorAll('.axis.x text')].map((t) => t.textContent),
    stroke: line && getComputedStyle(line).stroke,
    nameColour: getComputedStyle(name).color,
    swatch: getComputedStyle(name, '::before').backgroundColor,
    top: Math.min(...grid),
    bottom: Math.max(...grid),
    ys: line ? line.getAttribute('d').split(/[ML]/).filter(Boolean)
      .map((p) => Number(p.split(',')[1])) : [],
    width: Number(b.querySelector('svg').getAttribute('width')),
    room: b.parentElement.clientWidth,
    end: Number(b.querySelector('svg').dataset.end),
  };
}));

// Where the page is wider than its screen, and which of the given elements overlap.
const layoutOf = (page, selectors) => page.evaluate((selectors) => {
  const width = document.documentElement.clientWidth;
  const outside = [...document.querySelectorAll('body *')]
    .filter((e) => e.getClientRects().length > 0 && e.getBoundingClientRect().right > width + 0.5)
    .map((e) => e.id || e.className || e.tagName);
  const overlaps = [];
  for (const selector of selectors) {
    const boxes = [...document.querySelectorAll(selector)].map((e) => [e, e.getBoundingClientRect()]);
    boxes.forEach(([a, ra], i) => boxes.slice(i + 1).forEach(([b, rb]) => {
      if (ra.left < rb.right - 0.5 && rb.left < ra.right - 0.5 && ra.top < rb.bottom - 0.5 &&
        rb.top < ra.bottom - 0.5) overlaps.push(`${a.textContent.trim()} | ${b.textContent.trim()}`);
    }));
  }
  return { scrollWidth: document.documentElement.scrollWidth, width, outside, overlaps };
}, selectors);

async function checkFigures(page) {
  const charts = await readCharts(page);
  assert.deepEqual(charts.map((c) => c.series), ['messagesPerSecond', 'cpuPercent', 'residentMiB']);
  const units = { messagesPerSecond: /^messages\/s [\d,]+(\.\d{1,2})? \/s$/,
    cpuPercent: /^CPU [\d,]+(\.\d{1,2})? %$/, residentMiB: /^resident memory [\d,]+(\.\d)? MiB$/ };
  const figures = await page.evaluate(() => window.velmora.state.figures.slice());
  const valueOf = { messagesPerSecond: (f) => f.messagesPerSecond, cpuPercent: (f) => f.cpuPercent,
    residentMiB: (f) => f.residentKiB / 1024 };
  for (const c of charts) {
    assert.match(c.caption, units[c.series]);
    // Values on the axis, rounded for reading, and a time axis.
    assert.ok(c.yTicks.length >= 3, `${c.series} ticks ${c.yTicks}`);
    c.yTicks.forEach((t) => assert.match(t, /^[\d,]+(\.\d{1,2})?$/, `${c.series} tick ${t}`));
    assert.ok(c.yTicks.every((t) => !/\.0+$/.test(t)), `${c.series} ticks ${c.yTicks}`);
    assert.deepEqual(c.xTicks, ['−30 s', '−20 s', '−10 s', 'now']);
    // The legend shows the line's colour: the name and its swatch.
    assert.ok(c.stroke && c.stroke === c.nameColour && c.stroke === c.swatch,
      `${c.series}: line ${c.stroke}, name ${c.nameColour}, swatch ${c.swatch}`);
    // Each chart's own scale holds every value it draws.
    const ticks = c.yTicks.map((t) => Number(t.replace(/,/g, '')));
    const values = figures.filter((f) => f.at <= c.end && f.at >= c.end - 30000)
      .map(valueOf[c.series]);
    assert.ok(ticks[0] <= Math.min(...values) && ticks.at(-1) >= Math.max(...values),
      `${c.series} ticks ${ticks} against values ${Math.min(...values)}..${Math.max(...values)}`);
    assert.ok(c.ys.length >= 2 && c.ys.every((y) => y >= c.top - 0.5 && y <= c.bottom + 0.5),
      `${c.series} points ${c.ys} within ${c.top}..${c.bottom}`);
    // Resident memory hardly moves: its scale spans its values rather than starting at zero, so
    // the line is not a flat one along the top of the chart. (Where within that span the line
    // lies depends on the rounded ticks and on how memory moved, so it is not checked.)
    if (c.series === 'residentMiB') {
      const spread = Math.max(...values) - Math.min(...values);
      assert.ok(ticks[0] > 0 && ticks.at(-1) - ticks[0] <= Math.max(32, 4 * spread),
        `resident memory ticks ${ticks} for values ${Math.min(...values)}..${Math.max(...values)}`);
    }
    assert.equal(c.width, c.room, `${c.series} chart as wide as its panel`);
  }
  // Raw JSON is no longer shown for figures, and no number of the table has a dozen digits.
  const cells = await page.$$eval('#channels td', (tds) => tds.map((td) => td.textContent));
  assert.ok(cells.every((t) => !/\d\.\d{5,}/.test(t)), cells.join('\n'));
  const summary = await page.textContent('#channels tr[data-channel="figures"] td.messages div');
  assert.match(summary, /^messages\/s [\d,.]+ \/s · CPU [\d,.]+ % · resident memory [\d,.]+ MiB · \d+ threads$/);
  // The header tells this page's count apart from the service's event ids.
  const header = await page.$$eval('header .status li', (items) =>
    items.map((li) => li.textContent.replace(/\s+/g, ' ').trim()));
  assert.equal(header.length, 5);
  assert.match(header[2], /^received here \d+ messages$/);
  assert.match(header[3], /^latest event id \d+ \(service-wide\)$/);
}

test('the page is readable and fits at 390, 1100 and 1920 px', { timeout: 240000 }, async () => {
  for (const width of [390, 1100, 1920]) {
    const { context, page, errors } = await openPage(width);
    await checkFigures(page);
    const layout = await layoutOf(page, ['header .status li', 'main > .panel']);
    assert.deepEqual(layout, { scrollWidth: width, width, outside: [], overlaps: [] },
      `at ${width} px`);
    // A message field with room to type in; on a phone it takes a line of its own.
    const input = await page.locator('#send-text').boundingBox();
    const form = await page.locator('#send-form').boundingBox();
    assert.ok(input.width >= (width < 640 ? form.width - 1 : 150),
      `at ${width} px the message field is ${input.width} of ${form.width} px`);
    if (width === 1920) {
      // The figures beside the send and bridge panels, not above them.
      const [figures, send] = await Promise.all(['#figures-panel', '#send-panel'].map((s) =>
        page.locator(s).boundingBox()));
      assert.ok(send.x >= figures.x + figures.width && Math.abs(send.y - figures.y) < 1,
        `figures ${JSON.stringify(figures)}, send ${JSON.stringify(send)}`);
    }
    if (width === 390) {
      // One types into the field and sends; the answer comes back to this page.
      await poll('native/echo to be offered', () => page.evaluate(
        () => window.velmora.state.nativeChannels.includes('native/echo')));
      await page.selectOption('#send-channel', 'native/echo');
      await page.locator('#send-text').pressSequentially('typed at 390 px');
      assert.equal(await page.inputValue('#send-text'), 'typed at 390 px');
      await page.click('#send-button');
      await poll('the answer', async () => (await page.textContent('#answer'))
        .startsWith('echo-handler answered "typed at 390 px"'));
      await poll('25 figures', () => page.evaluate(() => window.velmora.state.figures.length >= 25),
        { timeoutMs: 30000 });
      await page.screenshot({ path: path.join(output, 'web-demo-narrow.png'), fullPage: true });
      // Narrowed from 390 to 320 px, the charts follow the panel.
      await page.setViewportSize({ width: 320, height: 900 });
      await poll('the charts to follow the width', async () => (await readCharts(page))
        .every((c) => c.width === c.room && c.room < 320));
      assert.equal((await layoutOf(page, [])).scrollWidth, 320);
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('the figures module rounds for reading, scales each chart and draws time as it passed',
  { timeout: 120000 }, async () => {
    const { context, page } = await openPage(1100);
    const result = await page.evaluate(async () => {
      const m = await import('/figures.js');
      const numbers = [48410.123, 2773.456, 245.349, 7.96, 0.0441, 0, -3.25, NaN, '12', undefined]
        .map(m.formatNumber);
      const counts = [3, 12345, 2.5, -1.5, 'x'].map(m.formatCount);
      const json = m.readableJson({ tookMicros: 12.3456789012, count: 12345678901, a: [0.1 + 0.2] });
      const rate = m.scaleFor([5, 15, 7], { zero: true, minSpan: 5 });
      const memory = m.scaleFor([244.02, 244.3], { zero: false, minSpan: 8 });
      const flat = m.scaleFor([0, 0], { zero: true, minSpan: 5 });
      // A rate that stays far from zero still starts at zero, its span taken from zero.
      const high = m.scaleFor([100, 110], { zero: true, minSpan: 5 });
      // A view of its own: samples every 200 ms, a hold-up of 4 s, then 200 ms again.
      const root = document.createElement('div');
      root.style.width = '600px';
      const charts = document.createElement('div');
      charts.id = 'charts';
      root.append(charts);
      document.body.append(root);
      const view = new m.FiguresView(root);
      const times = [0, 200, 400, 600, 4600, 4800, 5000];
      for (const at of times) {
        view.add({ atMillis: at, sampleMillis: 200, cpuMillis: at, cpuPercent: 1,
          residentKiB: 250000, messagesPerSecond: 8, publishingThreads: 3 });
      }
      const refused = [view.add('text'), view.add(null)];
      view.render();
      const pointsOf = () => charts.querySelector('[data-series="messagesPerSecond"] path.line')
        .getAttribute('d').split(/[ML]/).filter(Boolean).map((p) => Number(p.split(',')[0]));
      const xs = pointsOf();
      const kept = view.samples.length;
      // 40 s of samples every 200 ms, of which the chart draws the last 30 s: 151 points.
      for (let at = 5200; at <= 45000; at += 200) {
        view.add({ atMillis: at, sampleMillis: 200, cpuMillis: at, cpuPercent: 1,
          residentKiB: 250000, messagesPerSecond: 8, publishingThreads: 3 });
      }
      view.render();
      const drawn = pointsOf().length;
      // 300 more: the view keeps the latest 400 samples, no more.
      for (let at = 45200; at <= 105000; at += 200) {
        view.add({ atMillis: at, sampleMillis: 200, cpuMillis: at, cpuPercent: 1,
          residentKiB: 250000, messagesPerSecond: 8, publishingThreads: 3 });
      }
      const trimmed = view.samples.length;
      const oldestKept = view.samples[0].at;
      // A program that started again: its time counts from zero, and the old run's samples go.
      view.add({ atMillis: 200, sampleMillis: 200, cpuMillis: 1, cpuPercent: 1,
        residentKiB: 250000, messagesPerSecond: 8, publishingThreads: 3 });
      const afterRestart = view.samples.length;
      root.remove();
      return { numbers, counts, json, rate, memory, flat, high, xs, refused, kept, drawn, trimmed,
        oldestKept, afterRestart };
    });
    assert.deepEqual(result.numbers,
      ['48,410', '2,773', '245', '8.0', '0.04', '0', '-3.3', '–', '–', '–']);
    assert.deepEqual(result.counts, ['3', '12,345', '–', '–', '–']);
    assert.equal(result.json, '{"tookMicros":12.35,"count":12345678901,"a":[0.3]}');
    assert.equal(result.rate.low, 0);
    assert.ok(result.rate.high > 15 && result.rate.high <= 25, JSON.stringify(result.rate));
    // Memory keeps its own range rather than 0 to the top, and still holds its values.
    assert.ok(result.memory.low > 200 && result.memory.low <= 244.02 && result.memory.high > 244.3 &&
      result.memory.high - result.memory.low >= 8, JSON.stringify(result.memory));
    assert.ok(result.flat.high > 0 && result.flat.ticks.length >= 3, JSON.stringify(result.flat));
    const highSteps = result.high.ticks.length - 1;
    assert.ok(result.high.low === 0 && result.high.high >= 110 && highSteps >= 2 && highSteps <= 4,
      JSON.stringify(result.high));
    assert.deepEqual(result.refused, [false, false]);
    assert.equal(result.kept, 7);
    assert.equal(result.drawn, 151);
    assert.equal(result.trimmed, 400);
    assert.equal(result.oldestKept, 105000 - 399 * 200);
    assert.equal(result.afterRestart, 1);
    // The hold-up takes twenty times the width of a 200 ms step.
    const steps = result.xs.slice(1).map((x, i) => x - result.xs[i]);
    assert.ok(steps.length === 6 && Math.abs(steps[3] / steps[0] - 20) < 0.5, `steps ${steps}`);
    await context.close();
  });
