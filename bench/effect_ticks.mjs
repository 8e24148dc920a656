// The pace of an effect preview as the host sees it: the period between
// consecutive "tick" events of one preview_effect, without a toy.
//
// Run:
//   node bench/effect_ticks.mjs [path/to/toy_server] [ticks]
// The binary defaults to $TOY_SERVER, the count to 1000 (about 90 s).
//
// Prints the median, p99 and max of the periods, and the drift: the time
// from the first to the last tick against ticks x 0.09 s. Without a link a
// write answers at once, so the write time in "0.09 s + write time" is
// near zero and every millisecond of drift is the loop's own lateness (the
// pause starts after the write; nothing catches up). The periods include the
// pipe and this reader, as the host's would.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

const binary = process.argv[2] || process.env.TOY_SERVER;
const count = Number(process.argv[3] || 1000);
if (!binary) {
  console.error('usage: node bench/effect_ticks.mjs path/to/toy_server [ticks]');
  process.exit(2);
}
const PERIOD_MS = 90;

const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const rl = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });

const stamps = [];
const done = new Promise((resolve, reject) => {
  rl.on('line', (text) => {
    const at = performance.now();
    const e = JSON.parse(text);
    if (e.ev === 'ready') {
      child.stdin.write(JSON.stringify({ cmd: 'preview_effect' }) + '\n');
    } else if (e.ev === 'tick') {
      stamps.push(at);
      // One more stamp than periods.
      if (stamps.length === count + 1) resolve();
    } else if (e.ev !== 'state') {
      reject(new Error(`unexpected event: ${text}`));
    }
  });
  child.on('exit', () => reject(new Error('server exited early')));
});

await done;
child.stdin.write(JSON.stringify({ cmd: 'shutdown' }) + '\n');

const periods = stamps.slice(1).map((t, i) => t - stamps[i]);
const sorted = [...periods].sort((a, b) => a - b);
const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const total = stamps.at(-1) - stamps[0];
const fmt = (ms) => `${ms.toFixed(3)} ms`;

console.log(`ticks:  ${count} periods`);
console.log(`median: ${fmt(pick(0.5))}`);
console.log(`p99:    ${fmt(pick(0.99))}`);
console.log(`min:    ${fmt(sorted[0])}`);
console.log(`max:    ${fmt(sorted.at(-1))}`);
console.log(`total:  ${fmt(total)} against ${fmt(count * PERIOD_MS)}`);
console.log(`drift:  ${fmt(total - count * PERIOD_MS)} (${fmt((total - count * PERIOD_MS) / count)} a tick)`);
process.exit(0);
