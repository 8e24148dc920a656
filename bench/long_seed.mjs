// What a huge seed costs the command loop, as the host sees it: the time from
// starting to write a preview_effect line whose seed has N decimal digits to
// the pong of a ping written right after it. The main thread reads, parses
// and checks the line and builds the generator (which seeds its sources)
// before it reads the ping, so the pong cannot come sooner. A stop follows
// each round, and a plain ping round trip is given beside for comparison.
//
// Run:
//   node bench/long_seed.mjs [path/to/toy_server] [digits,digits,...]
// The binary defaults to $TOY_SERVER, the sizes to 100000,1000000,10000000.
// Each size runs a few rounds (fewer for the largest); it prints the median
// and the worst. It is not a CTest test.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

const binary = process.argv[2] || process.env.TOY_SERVER;
const sizes = (process.argv[3] || '100000,1000000,10000000').split(',').map(Number);
if (!binary) {
  console.error('usage: node bench/long_seed.mjs path/to/toy_server [digits,...]');
  process.exit(2);
}

const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const rl = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
child.on('exit', (code) => {
  if (!finished) {
    console.error(`server exited early (${code})`);
    process.exit(1);
  }
});
let finished = false;

// Events are taken one at a time by whoever waits; ticks and states of the
// preview in between are skipped.
const waiting = [];
rl.on('line', (text) => {
  const e = JSON.parse(text);
  if (e.ev === 'error') {
    console.error(`server error: ${e.msg}`);
    process.exit(1);
  }
  for (let i = 0; i < waiting.length; ++i) {
    if (waiting[i].ev === e.ev) {
      waiting.splice(i, 1)[0].resolve(performance.now());
      return;
    }
  }
});
const next = (ev) => new Promise((resolve) => waiting.push({ ev, resolve }));

// Resolves once the whole text has gone into the pipe (or its buffer).
const write = (text) =>
  new Promise((resolve) => {
    if (child.stdin.write(text)) resolve();
    else child.stdin.once('drain', resolve);
  });

async function pingRoundTrip() {
  const pong = next('pong');
  const t0 = performance.now();
  await write('{"cmd": "ping"}\n');
  return (await pong) - t0;
}

// Digits that do not repeat with a short period, the first one non-zero.
function digits(n) {
  const parts = ['9'];
  let x = 12345;
  let len = 1;
  while (len < n) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    const chunk = String(x).padStart(10, '0').slice(0, Math.min(10, n - len));
    parts.push(chunk);
    len += chunk.length;
  }
  return parts.join('');
}

async function seedRound(seedText) {
  const line = `{"cmd": "preview_effect", "design": "B", "motion": "kori", "seed": -${seedText}}\n`;
  const pong = next('pong');
  const t0 = performance.now();
  await write(line);
  await write('{"cmd": "ping"}\n');
  const ms = (await pong) - t0;
  const stopped = next('pong');
  await write('{"cmd": "stop"}\n{"cmd": "ping"}\n');
  await stopped;
  return ms;
}

const fmt = (ms) => `${ms.toFixed(2).padStart(9)} ms`;
const summary = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return `median ${fmt(s[Math.floor((s.length - 1) / 2)])}   worst ${fmt(s.at(-1))}`;
};

await next('ready');
const pings = [];
for (let i = 0; i < 200; ++i) pings.push(await pingRoundTrip());
console.log(`ping round trip           ${summary(pings)}`);

for (const n of sizes) {
  const text = digits(n);
  const rounds = n >= 10_000_000 ? 3 : n >= 1_000_000 ? 5 : 20;
  const times = [];
  for (let i = 0; i < rounds; ++i) times.push(await seedRound(text));
  const label = `seed of ${n} digits`.padEnd(25);
  console.log(`${label} ${summary(times)}   (${rounds} rounds, line ${(n / 1e6).toFixed(1)} MB)`);
}

finished = true;
await write('{"cmd": "shutdown"}\n');
child.stdin.end();
