// Drives the built server as the desktop host does: a child process with
// pipes on its standard streams, commands written as lines, events read with
// readline. TOY_SERVER names the binary.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import readline from 'node:readline';

export const SERVER = process.env.TOY_SERVER;
if (!SERVER) throw new Error('TOY_SERVER must name the toy_server binary');

const DEFAULT_TIMEOUT_MS = 5000;
// A start only has to tell a server that never comes up: a sanitizer build
// on a loaded machine may take seconds to load.
const START_TIMEOUT_MS = 30000;

// A sanitizer's report (in a build with TOY_SANITIZE) fails the suite of the
// server that wrote it, also where no test reads its stderr or exit status,
// as when a pool ends its servers.
const SANITIZER_REPORT = /SUMMARY: \w+Sanitizer/;

export class Server {
  constructor({ args = [], env = process.env } = {}) {
    this.startedAt = performance.now();
    this.child = spawn(SERVER, args, { stdio: ['pipe', 'pipe', 'pipe'], env });
    this.raw = [];           // every stdout chunk, as bytes
    this.events = [];        // parsed events not yet taken
    this.lines = [];         // every stdout line as text, in order
    this.waiters = [];
    this.stderr = '';
    this.closed = false;

    this.child.stdout.on('data', (chunk) => this.raw.push(chunk));
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (t) => { this.stderr += t; });
    // The host may close its end of stdin early; the child's exit is what
    // the tests look at.
    this.child.stdin.on('error', () => {});

    this.rl = readline.createInterface({ input: this.child.stdout, crlfDelay: Infinity });
    this.rl.on('line', (line) => {
      this.lines.push(line);
      let event;
      try {
        event = JSON.parse(line);
      } catch {
        event = { ev: '<not json>', line };
      }
      this.events.push(event);
      this.wake();
    });
    this.rl.on('close', () => { this.closed = true; this.wake(); });

    this.child.on('close', () => {
      if (SANITIZER_REPORT.test(this.stderr)) {
        process.stderr.write(this.stderr);
        process.exitCode = 1;
      }
    });

    // The exit is timed when the process ends, but reported only once its
    // streams are closed too: stdout and stderr may still hold the last
    // events and the trace when 'exit' fires.
    this.child.on('exit', () => { this.exitedAt = performance.now(); });
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => resolve({ code, signal }));
    });
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  // Writes one command line: an object is serialised, a string sent as is;
  // `end` is the line end (LF unless told).
  send(command, end = '\n') {
    const text = typeof command === 'string' ? command : JSON.stringify(command);
    this.child.stdin.write(text + end);
  }

  // Writes raw bytes or text, no line end added.
  write(data) {
    this.child.stdin.write(data);
  }

  // Closes the server's standard input (end of input).
  end() {
    this.child.stdin.end();
  }

  // The next event, or a rejection after timeoutMs.
  async next(timeoutMs = DEFAULT_TIMEOUT_MS) {
    const deadline = performance.now() + timeoutMs;
    while (this.events.length === 0) {
      if (this.closed) throw new Error('stdout closed while waiting for an event');
      const left = deadline - performance.now();
      if (left <= 0) throw new Error(`no event within ${timeoutMs} ms`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
    return this.events.shift();
  }

  // Events up to and including the first for which pred is true.
  async collectUntil(pred, timeoutMs = DEFAULT_TIMEOUT_MS) {
    const deadline = performance.now() + timeoutMs;
    const out = [];
    for (;;) {
      const e = await this.next(Math.max(1, deadline - performance.now()));
      out.push(e);
      if (pred(e)) return out;
    }
  }

  // Every event that arrives within ms, without failing when none does.
  async collectFor(ms) {
    await new Promise((resolve) => setTimeout(resolve, ms));
    const out = this.events;
    this.events = [];
    return out;
  }

  // The ping/pong barrier: every event the server wrote on the main thread
  // before answering this ping, then the pong itself is dropped.
  async sync(timeoutMs = DEFAULT_TIMEOUT_MS) {
    this.send({ cmd: 'ping' });
    const got = await this.collectUntil((e) => e.ev === 'pong', timeoutMs);
    return got.slice(0, -1);
  }

  // The exit status ({code, signal}); kills the child after timeoutMs.
  async exit(timeoutMs = DEFAULT_TIMEOUT_MS) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => {
        this.child.kill('SIGKILL');
        reject(new Error(`no exit within ${timeoutMs} ms`));
      }, timeoutMs);
    });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  // Everything the server wrote to stdout so far, as one Buffer.
  stdoutBytes() {
    return Buffer.concat(this.raw);
  }

  kill(signal = 'SIGKILL') {
    this.child.kill(signal);
  }
}

// Starts a server and waits for its first event, which must be "ready".
// One that fails to start is killed, so that it does not hold the suite open.
export async function start(options) {
  const server = new Server(options);
  try {
    const first = await server.next(START_TIMEOUT_MS);
    if (first.ev !== 'ready') throw new Error(`first event was ${JSON.stringify(first)}`);
  } catch (e) {
    server.kill();
    throw e;
  }
  server.readyAt = performance.now();
  return server;
}

// A starter for a suite whose servers are all ended together once the suite
// is over: pass the suite's `after` hook.
export function serverPool(after, options) {
  const servers = [];
  after(async () => {
    await Promise.all(servers.map(async (s) => {
      s.end();
      await s.exit().catch(() => s.kill());
    }));
  });
  return async () => {
    const s = await start(options);
    servers.push(s);
    return s;
  };
}

export { once };
