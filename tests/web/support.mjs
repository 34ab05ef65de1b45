// What the web tests and the road benchmark share: running the native web demo, bounded polls,
// plain HTTP requests and raw sockets to 127.0.0.1, and a headless Chromium that never talks to
// anything but 127.0.0.1.

import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Polls `probe` (sync or async) every `intervalMs` until it returns a truthy value, which it
// returns; throws after `timeoutMs` with the description and the last value seen.
export async function poll(description, probe, { timeoutMs = 15000, intervalMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (let attempt = 0; ; attempt += 1) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${description}; last: ` +
        JSON.stringify(last));
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// The access token of each demo this process started, by port: request(), openStream() and
// openStalledStream() send it unless told otherwise.
const tokens = new Map();

export function tokenOf(port) {
  return tokens.get(port);
}

// The headers with the port's token as "Authorization: Bearer", unless they have one already or
// `token` is false.
function withToken(port, headers, token = true) {
  if (token === false || Object.keys(headers).some((h) => h.toLowerCase() === 'authorization')) {
    return headers;
  }
  const value = typeof token === 'string' ? token : tokens.get(port);
  return value ? { ...headers, Authorization: `Bearer ${value}` } : headers;
}

export const LISTENING = /^velmora-web: listening on http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{32})$/;

// Starts the native web demo on a free port with the given extra options and waits (bounded) for
// the line that names its port. The returned object keeps every line of both output streams.
export async function startDemo(program, extraArgs = [], { timeoutMs = 30000 } = {}) {
  const child = spawn(program, ['--port', '0', ...extraArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
  const demo = { child, stdout: [], stderr: [], exited: null, port: 0 };
  const collect = (stream, lines) => {
    let rest = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      rest += chunk;
      const parts = rest.split('\n');
      rest = parts.pop();
      lines.push(...parts);
    });
  };
  collect(child.stdout, demo.stdout);
  collect(child.stderr, demo.stderr);
  demo.exitedPromise = new Promise((resolve) => {
    // 'close' comes after both output streams have ended, so every line is in by then.
    child.on('close', (code, signal) => {
      demo.exited = { code, signal };
      resolve(demo.exited);
    });
  });
  const line = await poll('the demo to print its port', () => {
    if (demo.exited) throw new Error(`the demo exited early: ${JSON.stringify(demo.exited)}\n` +
      demo.stderr.join('\n'));
    return demo.stdout.find((l) => LISTENING.test(l));
  }, { timeoutMs });
  const [, port, token] = line.match(LISTENING);
  demo.port = Number(port);
  demo.token = token;
  demo.url = `http://127.0.0.1:${demo.port}/`;
  // The address a user opens: the page takes the token from the fragment.
  demo.pageUrl = (search = '') => `${demo.url}${search}#token=${token}`;
  tokens.set(demo.port, token);
  return demo;
}

// Sends SIGTERM and waits (bounded) for the demo to end; returns its exit code and signal.
export async function stopDemo(demo, { timeoutMs = 20000 } = {}) {
  if (!demo.exited) demo.child.kill('SIGTERM');
  const timer = new Promise((resolve) => setTimeout(() => resolve(null), timeoutMs));
  const result = await Promise.race([demo.exitedPromise, timer]);
  if (!result) {
    demo.child.kill('SIGKILL');
    throw new Error('the demo did not stop within ' + timeoutMs + ' ms of SIGTERM');
  }
  return result;
}

// The JVM's reports of JNI misuse; any of them in the demo's output fails a test.
export const JNI_WARNINGS = [/WARNING in native method/, /WARNING: JNI local refs/,
  /FATAL ERROR in native method/];

export function jniWarnings(demo) {
  return [...demo.stdout, ...demo.stderr].filter((l) => JNI_WARNINGS.some((re) => re.test(l)));
}

// One HTTP request to 127.0.0.1:port with exactly the given headers (Host included, when given)
// and the port's token unless `token` is false (or a string: that token instead).
// Resolves to {status, headers, body}.
export function request(port, { method = 'GET', path: target = '/', headers: given = {}, body,
  token = true } = {}) {
  const headers = withToken(port, given, token);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers,
      setHost: !Object.keys(headers).some((h) => h.toLowerCase() === 'host'), agent: false },
    (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks).toString('utf8') }));
    });
    // A deadline for the whole answer: a stream admitted by mistake sends heartbeats, which
    // would keep an idle timeout from ever firing.
    const deadline = setTimeout(() => req.destroy(new Error('no whole answer within 15 s')), 15000);
    req.on('close', () => clearTimeout(deadline));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export async function stats(port) {
  return JSON.parse((await request(port, { path: '/api/stats' })).body);
}

// A function that takes the stream's text as it comes and adds each complete event, parsed, to
// stream.events (and the text to stream.raw). Lines end at LF, as the service writes them.
function parser(stream) {
  let rest = '';
  return (chunk) => {
    stream.raw += chunk;
    rest += chunk;
    let end;
    while ((end = rest.indexOf('\n\n')) >= 0) {
      const block = rest.slice(0, end);
      rest = rest.slice(end + 2);
      const event = { event: 'message', data: '', id: null, raw: block };
      for (const line of block.split('\n')) {
        if (line.startsWith(':')) continue;
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
        if (field === 'data') event.data += value;
        else if (field === 'event') event.event = value;
        else if (field === 'id') event.id = Number(value);
      }
      if (event.data !== '' || event.event !== 'message') stream.events.push(event);
    }
  };
}

// Asks the demo for a report (SIGUSR1: probe round trips, publish rate, resident memory, Java heap
// after a full collection) and waits (bounded) for its line.
export async function demoReport(demo) {
  const seen = demo.stdout.filter((l) => l.startsWith('report ')).length;
  demo.child.kill('SIGUSR1');
  const line = await poll('a report', () =>
    demo.stdout.filter((l) => l.startsWith('report '))[seen], { timeoutMs: 30000 });
  return JSON.parse(line.slice('report '.length));
}

// The processes of this machine whose command line, or environment where it can be read (only a
// process's own user can), holds `secret`: [{pid, where, program}], the secret itself left out.
// Any local user reads every command line in /proc/PID/cmdline, and a process's environment goes
// to every program it starts, so neither is a place for a token.
export function processesHolding(secret) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    for (const where of ['cmdline', 'environ']) {
      let text;
      try {
        text = fs.readFileSync(`/proc/${pid}/${where}`, 'latin1');
      } catch (e) {
        continue; // ended meanwhile, or another user's environment
      }
      if (!text.includes(secret)) continue;
      let program = '?';
      try {
        program = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      } catch (e) {
        // ended meanwhile
      }
      found.push({ pid: Number(pid), where, program });
    }
  }
  return found;
}

// The number of open descriptors of a process.
export function descriptors(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

// A client of the event stream that reads everything and parses the events.
export function openStream(port, { query = '', headers: given = {}, token = true } = {}) {
  const headers = withToken(port, given, token);
  return new Promise((resolve, reject) => {
    const stream = { events: [], status: 0, closed: false, raw: '' };
    const req = http.get({ host: '127.0.0.1', port, path: '/events' + query, headers, agent: false },
      (res) => {
        stream.status = res.statusCode;
        stream.response = res;
        res.setEncoding('utf8');
        res.on('data', parser(stream));
        res.on('end', () => { stream.closed = true; });
        res.on('error', () => { stream.closed = true; });
        resolve(stream);
      });
    stream.close = () => req.destroy();
    req.on('error', (e) => (stream.status ? (stream.closed = true) : reject(e)));
  });
}

// A client that asks for the stream with a small receive buffer and then never reads: a stalled
// reader as the server sees one. The request is written by hand; the socket is paused at once.
// The Python helpers here take the token on the first line of their standard input, never in
// their arguments (which any local user reads in /proc/PID/cmdline); the rest of their input is
// how they are told to go on or to end.
export function openStalledStream(port, label = 'stalled') {
  return new Promise((resolve, reject) => {
    // A receive buffer set before connecting limits the window the server may fill. Node has no
    // socket option for it, so the client runs in Python, which has.
    const script = `
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", ${port}))
token = sys.stdin.readline().strip().encode()
s.sendall(b"GET /events?label=${label} HTTP/1.1\\r\\nHost: 127.0.0.1:${port}\\r\\n"
          b"Authorization: Bearer " + token + b"\\r\\n\\r\\n")
print("requested", flush=True)
deadline = time.time() + 300
while time.time() < deadline and sys.stdin.read(1) != "":
    pass
`;
    const child = spawn('python3', ['-c', script], { stdio: ['pipe', 'pipe', 'inherit'] });
    child.stdin.write(`${tokens.get(port)}\n`);
    child.stdout.once('data', () => resolve({ close: () => child.kill('SIGKILL') }));
    child.on('error', reject);
  });
}

// A stream client like openStalledStream's that reads nothing until resume() is called, and then
// reads everything, parsed into `events` as openStream does. `query` follows /events.
export function openStallableStream(port, query) {
  return new Promise((resolve, reject) => {
    const script = `
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.settimeout(60)
s.connect(("127.0.0.1", ${port}))
token = sys.stdin.readline().strip().encode()
s.sendall(b"GET /events${query} HTTP/1.1\\r\\nHost: 127.0.0.1:${port}\\r\\n"
          b"Authorization: Bearer " + token + b"\\r\\n\\r\\n")
sys.stdout.write("requested\\n")
sys.stdout.flush()
if sys.stdin.readline().strip() == "resume":
    while True:
        try:
            data = s.recv(65536)
        except OSError:
            break
        if not data:
            break
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
`;
    const child = spawn('python3', ['-c', script], { stdio: ['pipe', 'pipe', 'inherit'] });
    child.stdin.write(`${tokens.get(port)}\n`);
    const stream = { events: [], raw: '', closed: false };
    const parse = parser(stream);
    let head = '';
    let body = false;
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      if (!body) {
        head += chunk;
        const line = head.indexOf('requested\n');
        if (line < 0) return;
        resolve(stream);
        chunk = head.slice(line + 'requested\n'.length);
        body = true;
      }
      // The HTTP response's status line and headers, and the chunk sizes of its body, are not
      // events; the body's chunk framing is taken out with them.
      stream.http = (stream.http || '') + chunk;
      const start = stream.http.indexOf('\r\n\r\n');
      if (start < 0) return;
      let text = stream.http.slice(start + 4);
      stream.http = stream.http.slice(0, start + 4);
      stream.pendingBody = (stream.pendingBody || '') + text;
      let out = '';
      for (;;) {
        const eol = stream.pendingBody.indexOf('\r\n');
        if (eol < 0) break;
        const size = parseInt(stream.pendingBody.slice(0, eol), 16);
        if (Buffer.byteLength(stream.pendingBody.slice(eol + 2)) < size + 2) break;
        const bytes = Buffer.from(stream.pendingBody.slice(eol + 2));
        out += bytes.subarray(0, size).toString('utf8');
        stream.pendingBody = bytes.subarray(size + 2).toString('utf8');
        if (size === 0) break;
      }
      if (out) parse(out);
    });
    child.on('exit', () => { stream.closed = true; });
    child.on('error', reject);
    stream.resume = () => child.stdin.write('resume\n');
    stream.close = () => child.kill('SIGKILL');
  });
}

// The flags that keep Debian's Chromium headless and on this machine: no GPU, no QUIC, no
// background traffic or updates, every host name but 127.0.0.1 resolving to nothing, and the
// sandbox off only when running as root (where it cannot run).
export function chromiumArgs() {
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--disable-dev-shm-usage', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-default-apps', '--disable-extensions', '--metrics-recording-only',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return args;
}

// The browser: Debian's chromium from PATH, headless, driven by playwright-core, with a profile
// folder under `profileRoot`.
export async function launchBrowser(profileRoot) {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (e) {
    throw new Error('playwright-core is missing: run scripts/install-deps.sh (npm ci in tests/web)');
  }
  fs.rmSync(profileRoot, { recursive: true, force: true });
  fs.mkdirSync(profileRoot, { recursive: true });
  // Playwright makes the browser's profile folder in Node's temporary folder, so pointing that
  // into the build tree keeps the profile there. Chromium itself keeps the system's temporary
  // folder, where it makes a socket whose path must stay short.
  const systemTemp = os.tmpdir();
  process.env.TMPDIR = fs.mkdtempSync(path.join(profileRoot, 'run-'));
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args: chromiumArgs(),
    timeout: 60000, env: { ...process.env, TMPDIR: systemTemp } });
}

export function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch (e) {
      // try the next name
    }
  }
  throw new Error('no chromium on PATH: run scripts/install-deps.sh');
}

// A WebSocket client of the service's /ws, written on a raw socket (Node's own WebSocket is not in
// every Node.js that Debian ships): the upgrade with exactly the given headers, then text
// messages, each split into its lines and parsed into `items` (events and controls); `closed`
// holds the close's {code, reason} once the server closes, and `opcodes` the opcode of every frame
// in the order they came. `hello` (an object) is sent as the first message unless it is null; its
// token is the port's unless given. Pings are answered unless `answerPings` is false.
export function openSocket(port, { hello = {}, headers: given = {}, path: target = '/ws',
  answerPings = true } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const key = crypto.randomBytes(16).toString('base64');
    const client = { items: [], texts: [], closed: null, status: 0, socket, raw: Buffer.alloc(0),
      opcodes: [] };
    const headers = { Host: `127.0.0.1:${port}`, Upgrade: 'websocket', Connection: 'Upgrade',
      'Sec-WebSocket-Key': key, 'Sec-WebSocket-Version': '13', ...given };
    socket.on('connect', () => {
      socket.write(`GET ${target} HTTP/1.1\r\n` + Object.entries(headers)
        .filter(([, v]) => v !== undefined).map(([k, v]) => `${k}: ${v}\r\n`).join('') + '\r\n');
    });
    let head = true;
    let fragments = [];
    socket.on('data', (chunk) => {
      client.raw = Buffer.concat([client.raw, chunk]);
      if (head) {
        const end = client.raw.indexOf('\r\n\r\n');
        if (end < 0) return;
        const text = client.raw.subarray(0, end).toString('latin1');
        client.status = Number(text.split(' ')[1]);
        client.head = text;
        client.raw = client.raw.subarray(end + 4);
        head = false;
        if (client.status !== 101) {
          client.body = client.raw.toString('utf8');
          socket.destroy();
          resolve(client);
          return;
        }
        if (hello !== null) client.send({ op: 'hello', token: tokens.get(port), ...hello });
        resolve(client);
      }
      // Frames from the server are never masked.
      for (;;) {
        const b = client.raw;
        if (b.length < 2) return;
        let length = b[1] & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (b.length < 4) return;
          length = b.readUInt16BE(2);
          offset = 4;
        } else if (length === 127) {
          if (b.length < 10) return;
          length = Number(b.readBigUInt64BE(2));
          offset = 10;
        }
        if (b.length < offset + length) return;
        const opcode = b[0] & 0x0f;
        const fin = (b[0] & 0x80) !== 0;
        const payload = b.subarray(offset, offset + length);
        client.raw = b.subarray(offset + length);
        client.opcodes.push(opcode);
        if (opcode === 8) {
          client.closed = { code: payload.length >= 2 ? payload.readUInt16BE(0) : 1005,
            reason: payload.subarray(2).toString('utf8') };
          socket.end();
          continue;
        }
        if (opcode === 9) {
          if (answerPings) client.frame(10, payload);
          continue;
        }
        if (opcode === 1 || opcode === 0) {
          fragments.push(payload);
          if (!fin) continue;
          const text = Buffer.concat(fragments).toString('utf8');
          fragments = [];
          client.texts.push(text);
          for (const line of text.split('\n')) client.items.push(JSON.parse(line));
        }
      }
    });
    socket.on('close', () => {
      if (!client.closed) client.closed = { code: 1006, reason: '' };
      if (head) reject(new Error('the socket closed before the upgrade\'s answer'));
    });
    socket.on('error', () => {});
    // Sends one masked frame of the given opcode.
    client.frame = (opcode, payload) => {
      const mask = crypto.randomBytes(4);
      const length = payload.length;
      const header = length < 126 ? Buffer.from([0x80 | opcode, 0x80 | length])
        : length < 65536 ? Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 0xff])
          : Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | 127]),
            (() => { const l = Buffer.alloc(8); l.writeBigUInt64BE(BigInt(length)); return l; })()]);
      const masked = Buffer.from(payload);
      for (let i = 0; i < masked.length; i += 1) masked[i] ^= mask[i % 4];
      if (!socket.destroyed) socket.write(Buffer.concat([header, mask, masked]));
    };
    client.sendText = (text) => client.frame(1, Buffer.from(text, 'utf8'));
    client.send = (object) => client.sendText(JSON.stringify(object));
    client.events = () => client.items.filter((i) => i.control === undefined);
    client.controls = (name) => client.items.filter((i) => i.control === name);
    client.close = () => socket.destroy();
  });
}

// A client of /ws that opens with a small receive buffer, gives its hello (with `hello`'s fields
// and the port's token) and then never reads: a stalled reader of the socket as the server sees
// one. Written in Python for the buffer's socket option, as openStalledStream is; the hello, token
// and all, comes on the first line of its standard input.
export function openStalledSocket(port, hello) {
  const text = JSON.stringify({ op: 'hello', token: tokens.get(port), ...hello });
  return new Promise((resolve, reject) => {
    const script = `
import base64, os, socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", ${port}))
key = base64.b64encode(os.urandom(16))
s.sendall(b"GET /ws HTTP/1.1\\r\\nHost: 127.0.0.1:${port}\\r\\nUpgrade: websocket\\r\\n"
          b"Connection: Upgrade\\r\\nSec-WebSocket-Version: 13\\r\\nSec-WebSocket-Key: " + key +
          b"\\r\\n\\r\\n")
payload = sys.stdin.readline().rstrip("\\n").encode()
mask = os.urandom(4)
head = bytes([0x81, 0x80 | len(payload)]) if len(payload) < 126 else \\
    bytes([0x81, 0x80 | 126]) + struct.pack(">H", len(payload))
s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
print("requested", flush=True)
deadline = time.time() + 300
while time.time() < deadline and sys.stdin.read(1) != "":
    pass
`;
    const child = spawn('python3', ['-c', script], { stdio: ['pipe', 'pipe', 'inherit'] });
    child.stdin.write(`${text}\n`);
    child.stdout.once('data', () => resolve({ close: () => child.kill('SIGKILL') }));
    child.on('error', reject);
  });
}

const here = path.dirname(fileURLToPath(import.meta.url));

// Runs a Python helper of this folder with the given settings as one JSON line on its standard
// input (the token among them, never on its command line); resolves to the last line it prints,
// parsed. `started(child)`, when given, is called once the helper runs.
export function runHelper(script, settings, started) {
  return new Promise((resolve, reject) => {
    // No compiled module left in the source tree.
    const child = spawn('python3', [path.join(here, script)], { stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, PYTHONDONTWRITEBYTECODE: '1' } });
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.on('error', reject);
    child.on('close', () => {
      try {
        resolve(JSON.parse(out.trim().split('\n').at(-1)));
      } catch (e) {
        reject(new Error(`no report from ${script}: ${out}`));
      }
    });
    child.stdin.end(JSON.stringify(settings) + '\n');
    if (started) started(child);
  });
}

// The page's files, as a browser loads them over one connection.
export const PAGE_FILES = ['/', '/app.js', '/style.css', '/velmora-client.js', '/figures.js'];

// Loads the page's files one after the other over one kept-alive connection without the token, as
// a browser that opens the address does; resolves to the milliseconds it took.
export async function pageLoadMs(port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const started = performance.now();
  try {
    for (const file of PAGE_FILES) {
      const status = await new Promise((resolve, reject) => {
        const req = http.get({ host: '127.0.0.1', port, path: file, agent }, (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode));
        });
        req.setTimeout(30000, () => req.destroy(new Error(`no answer for ${file} within 30 s`)));
        req.on('error', reject);
      });
      if (status !== 200) throw new Error(`${file} was answered ${status}`);
    }
  } finally {
    agent.destroy();
  }
  return performance.now() - started;
}
