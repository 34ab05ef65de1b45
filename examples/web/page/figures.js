// The native process's figures on the page: the latest of each with its unit, and one small chart
// per charted figure over the last 30 s, each with its own scale, axes with values, and a title in
// the colour of its line. Plain SVG made here; text reaches the page through textContent only.
//
// The native program sends a figures message every 200 ms (see examples/web/web_demo.cpp):
//   {atMillis, sampleMillis, cpuMillis, cpuPercent, residentKiB, messagesPerSecond,
//    publishingThreads}
// where the rates are taken over the last second. The channel is open to every publisher, so a
// message without numbers where numbers belong shows as a dash and draws nothing.

const SVG = 'http://www.w3.org/2000/svg';
const SPAN_MILLIS = 30000;
const KEPT = 400; // samples kept: 30 s at 200 ms and then some
const CHART_HEIGHT = 96;
const MARGIN = { left: 46, right: 10, top: 8, bottom: 20 };

// The charted figures. `zero`: the scale starts at zero (a rate); otherwise it spans the values
// in view, at least `minSpan` wide, so that a figure that hardly moves (resident memory) shows how
// it moves without drawing noise as change.
export const SERIES = [
  { key: 'messagesPerSecond', name: 'messages/s', unit: '/s', colour: '#2563eb', zero: true,
    minSpan: 5, value: (f) => f.messagesPerSecond },
  { key: 'cpuPercent', name: 'CPU', unit: '%', colour: '#dc2626', zero: true, minSpan: 5,
    value: (f) => f.cpuPercent },
  { key: 'residentMiB', name: 'resident memory', unit: 'MiB', colour: '#059669', zero: false,
    minSpan: 8, value: (f) => f.residentKiB / 1024 },
];

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// A number rounded for reading: whole numbers from 100 up (with thousands separators), one
// decimal from 1, two below; a dash for anything that is not a finite number.
export function formatNumber(value) {
  if (!finite(value)) return '–';
  const size = Math.abs(value);
  const digits = size >= 100 || value === 0 ? 0 : size >= 1 ? 1 : 2;
  return value.toLocaleString('en-US', { minimumFractionDigits: digits,
    maximumFractionDigits: digits });
}

// A count: a whole number with thousands separators, or a dash.
export function formatCount(value) {
  return Number.isSafeInteger(value) ? value.toLocaleString('en-US') : '–';
}

// A JSON text of `value` whose numbers that are not whole are cut to four significant digits.
export function readableJson(value) {
  return JSON.stringify(value, (key, v) =>
    (finite(v) && !Number.isInteger(v) ? Number(v.toPrecision(4)) : v));
}

// One line for the channel table in place of a figures message's JSON.
export function figuresSummary(f) {
  if (!f || typeof f !== 'object') return readableJson(f);
  return SERIES.map((s) => `${s.name} ${formatNumber(s.value(f))} ${s.unit}`).join(' · ') +
    ` · ${formatCount(f.publishingThreads)} threads`;
}

// A step of 1, 2, 2.5 or 5 times a power of ten, at least `rough`.
function niceStep(rough) {
  const power = 10 ** Math.floor(Math.log10(rough));
  const m = rough / power;
  return power * (m <= 1 ? 1 : m <= 2 ? 2 : m <= 2.5 ? 2.5 : m <= 5 ? 5 : 10);
}

// The scale of a chart: {low, high, ticks}, with two to four steps between low and high.
export function scaleFor(values, { zero, minSpan }) {
  const max = Math.max(...values);
  const min = zero ? 0 : Math.min(...values);
  const span = Math.max(max - min, minSpan);
  const step = niceStep(span / 3);
  const low = zero ? 0 : Math.floor((min - (span - (max - min)) / 2) / step) * step;
  let high = low + step * Math.max(2, Math.ceil((max - low) / step));
  if (high <= max) high += step;
  const ticks = [];
  for (let t = low; t <= high + step / 2; t += step) ticks.push(Number(t.toPrecision(12)));
  return { low, high: ticks.at(-1), ticks, step };
}

// A tick's value with the decimals its step needs, and none for a whole one: 0, 2.5, 5, 7.5.
function tickText(value, step) {
  const digits = Number.isInteger(value) ? 0 : Number.isInteger(step * 10) ? 1 : 2;
  return value.toLocaleString('en-US', { minimumFractionDigits: digits,
    maximumFractionDigits: digits });
}

function svg(name, attributes = {}, text) {
  const element = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  if (text !== undefined) element.textContent = text;
  return element;
}

export class FiguresView {
  // `root` holds the markup of index.html's figures panel: an element with id "charts", and
  // elements with ids fig-KEY for the figures that are not charted.
  constructor(root) {
    this.root = root;
    this.samples = []; // {at, ...the message}, oldest first
    this.charts = new Map();
    for (const series of SERIES) this.charts.set(series.key, this.makeChart(series));
    this.width = 0;
    this.dirty = true;
    window.addEventListener('resize', () => {
      this.dirty = true;
      this.render();
    });
  }

  // The block of one chart: a title (the legend: the figure's name in the line's colour and its
  // latest value with its unit) above an SVG that render() fills.
  makeChart(series) {
    const block = document.createElement('figure');
    block.className = 'chart';
    block.dataset.series = series.key;
    block.style.setProperty('--colour', series.colour);
    const caption = document.createElement('figcaption');
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = series.name;
    const value = document.createElement('span');
    value.className = 'value';
    value.id = `fig-${series.key}`;
    value.textContent = '–';
    const unit = document.createElement('span');
    unit.className = 'unit';
    unit.textContent = series.unit;
    caption.append(name, ' ', value, ' ', unit);
    const picture = svg('svg', { role: 'img', 'aria-label': `${series.name} over the last 30 s` });
    block.append(caption, picture);
    this.root.querySelector('#charts').append(block);
    return { block, value, picture };
  }

  // Takes a figures message; returns false (and keeps nothing) for one that is not an object.
  // A sample's time is the native program's atMillis, so that a long sample after a hold-up
  // draws as long as it was; a message without it is placed at its arrival.
  add(message, receivedAt = performance.now()) {
    if (!message || typeof message !== 'object') return false;
    const last = this.samples.at(-1);
    const at = finite(message.atMillis) ? message.atMillis
      : last ? last.at + (receivedAt - last.receivedAt) : 0;
    // A program that started again counts its time from zero: what came before is another run.
    if (last && at < last.at) this.samples.length = 0;
    this.samples.push({ ...message, at, receivedAt });
    if (this.samples.length > KEPT) this.samples.shift();
    this.dirty = true;
    return true;
  }

  render() {
    const width = Math.floor(this.root.querySelector('#charts').clientWidth);
    if (!this.dirty && width === this.width) return;
    this.dirty = false;
    this.width = width;
    const latest = this.samples.at(-1);
    const shown = {
      publishingThreads: latest ? formatCount(latest.publishingThreads) : '–',
      cpuSeconds: latest ? formatNumber(latest.cpuMillis / 1000) : '–',
      sampleMillis: latest ? formatNumber(latest.sampleMillis) : '–',
    };
    for (const [key, text] of Object.entries(shown)) {
      const element = this.root.querySelector(`#fig-${key}`);
      if (element) element.textContent = text;
    }
    for (const series of SERIES) {
      const chart = this.charts.get(series.key);
      chart.value.textContent = latest ? formatNumber(series.value(latest)) : '–';
      this.drawChart(series, chart, width);
    }
  }

  drawChart(series, chart, width) {
    const height = CHART_HEIGHT;
    const picture = chart.picture;
    picture.setAttribute('width', width);
    picture.setAttribute('height', height);
    picture.setAttribute('viewBox', `0 0 ${width} ${height}`);
    const left = MARGIN.left;
    const right = width - MARGIN.right;
    const top = MARGIN.top;
    const bottom = height - MARGIN.bottom;
    const end = this.samples.length ? this.samples.at(-1).at : 0;
    const inView = this.samples.filter((s) => s.at >= end - SPAN_MILLIS && finite(series.value(s)));
    const scale = scaleFor(inView.length ? inView.map((s) => series.value(s)) : [0], series);
    const x = (at) => left + ((at - (end - SPAN_MILLIS)) / SPAN_MILLIS) * (right - left);
    const y = (v) => bottom - ((v - scale.low) / (scale.high - scale.low)) * (bottom - top);

    const parts = [];
    const yAxis = svg('g', { class: 'axis y' });
    for (const tick of scale.ticks) {
      const at = Math.round(y(tick)) + 0.5;
      yAxis.append(svg('line', { class: 'grid', x1: left, x2: right, y1: at, y2: at }));
      yAxis.append(svg('text', { class: 'tick', x: left - 5, y: at, 'text-anchor': 'end',
        'dominant-baseline': 'middle' }, tickText(tick, scale.step)));
    }
    parts.push(yAxis);
    const xAxis = svg('g', { class: 'axis x' });
    xAxis.append(svg('line', { class: 'baseline', x1: left, x2: right, y1: bottom + 0.5,
      y2: bottom + 0.5 }));
    for (let ago = SPAN_MILLIS; ago >= 0; ago -= 10000) {
      const at = Math.round(x(end - ago)) + 0.5;
      xAxis.append(svg('line', { class: 'mark', x1: at, x2: at, y1: bottom, y2: bottom + 4 }));
      xAxis.append(svg('text', { class: 'tick', x: at, y: height - 4,
        'text-anchor': ago === SPAN_MILLIS ? 'start' : ago === 0 ? 'end' : 'middle' },
      ago === 0 ? 'now' : `−${ago / 1000} s`));
    }
    parts.push(xAxis);
    if (inView.length >= 2) {
      const d = inView.map((s, i) =>
        `${i ? 'L' : 'M'}${x(s.at).toFixed(1)},${y(series.value(s)).toFixed(1)}`).join('');
      parts.push(svg('path', { class: 'line', d, stroke: series.colour }));
    }
    // The newest sample drawn, for readers of the page that compare the chart with the figures.
    picture.dataset.end = String(end);
    picture.replaceChildren(...parts);
  }
}
