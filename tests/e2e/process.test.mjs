// The process as the host starts and ends it: line ends, the end of input,
// shutdown, exit statuses, a closed stdout, the interrupt and lines that are
// huge or deeply nested.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start } from './lib/harness.mjs';

// The grace period after the loop ends, with generous bounds.
const GRACE_MIN_MS = 700;
const GRACE_MAX_MS = 4000;

test('LF, CR LF and lone CR all end a line; a CR at once', async () => {
  const s = await start();
  s.write('{"cmd": "ping"}\n{"cmd": "ping"}\r\n{"cmd": "ping"}\r');
  for (let i = 0; i < 3; ++i) assert.deepEqual(await s.next(), { ev: 'pong' });
  // The LF after that CR belongs to it: no empty line, no error.
  s.write('\n{"cmd": "ping"}\r');
  assert.deepEqual(await s.next(), { ev: 'pong' });
  s.write('\r\n\r\r\n\n');  // empty lines only
  assert.deepEqual(await s.sync(), []);
  s.end();
  assert.deepEqual(await s.exit(), { code: 0, signal: null });
});

test('the last line without a line end is still carried out, then exit 0', async () => {
  const s = await start();
  s.write('{"cmd": "set", "left": "x"}\n{"cmd": "ping"}');
  s.end();
  const got = await s.collectUntil((e) => e.ev === 'pong');
  assert.equal(got.length, 2);
  assert.match(got[0].msg, /^command 'set' invalid: /);
  assert.deepEqual(await s.exit(), { code: 0, signal: null });
});

test('end of input: the disconnect runs, then exit 0 after the grace period', async () => {
  const s = await start();
  const t0 = performance.now();
  s.end();
  const { code, signal } = await s.exit();
  const elapsed = s.exitedAt - t0;
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  assert.ok(elapsed >= GRACE_MIN_MS && elapsed < GRACE_MAX_MS, `exit after ${elapsed} ms`);
  // The disconnect reports the link down.
  assert.deepEqual(s.events.at(-1), { ev: 'state', connected: false, address: null, name: null });
  assert.equal(s.stderr, '');
});

test('shutdown: the lines after it are never read; exit 0 about 0.8 s later', async () => {
  const s = await start();
  const t0 = performance.now();
  s.write('{"cmd": "shutdown"}\n{"cmd": "ping"}\n{"cmd": "nope"}\n');
  // stdin stays open: shutdown alone must end the process.
  const { code, signal } = await s.exit();
  const elapsed = s.exitedAt - t0;
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  assert.ok(elapsed >= GRACE_MIN_MS && elapsed < GRACE_MAX_MS, `exit after ${elapsed} ms`);
  assert.ok(!s.events.some((e) => e.ev === 'pong' || e.ev === 'error'), JSON.stringify(s.events));
  assert.equal(s.stderr, '');
});

test('a closed stdout ends the loop as an unexpected failure: exit 1 with a trace', async () => {
  const s = await start();
  s.child.stdout.destroy();
  s.send({ cmd: 'ping' });
  const t0 = performance.now();
  const { code } = await s.exit();
  assert.equal(code, 1);
  assert.ok(s.exitedAt - t0 >= GRACE_MIN_MS, 'the disconnect gets its grace period');
  assert.match(s.stderr, /unexpected failure/);
  assert.match(s.stderr, /system_error: write to standard output: Broken pipe/);
});

test('SIGINT is the interrupt: disconnect, grace period, trace, exit 1', async () => {
  const s = await start();
  assert.deepEqual(await s.sync(), []);
  const t0 = performance.now();
  s.kill('SIGINT');
  const { code, signal } = await s.exit();
  assert.deepEqual({ code, signal }, { code: 1, signal: null });
  assert.ok(s.exitedAt - t0 >= GRACE_MIN_MS, 'the disconnect gets its grace period');
  assert.match(s.stderr, /Interrupt: interrupted/);
  assert.deepEqual(s.events.at(-1), { ev: 'state', connected: false, address: null, name: null });
});

// The trace names the signal that came first, however soon another follows:
// at once (both may be pending together; the first is still taken first), or
// once the ending has begun. The second neither kills the process nor cuts
// its ending short.
const TWO_SIGNALS = [
  { name: 'SIGINT, then SIGTERM at once', first: 'SIGINT', second: 'SIGTERM', waitForEnding: false },
  { name: 'SIGTERM, then SIGINT during the ending', first: 'SIGTERM', second: 'SIGINT', waitForEnding: true },
];
for (const { name, first, second, waitForEnding } of TWO_SIGNALS) {
  test(`two signals in a row (${name}): the trace names the first`, async () => {
    const s = await start();
    assert.deepEqual(await s.sync(), []);
    const t0 = performance.now();
    s.kill(first);
    // The disconnect's "state": the loop has taken the first signal.
    if (waitForEnding) assert.equal((await s.next()).ev, 'state');
    s.kill(second);
    const { code, signal } = await s.exit();
    assert.deepEqual({ code, signal }, { code: 1, signal: null });
    assert.ok(s.exitedAt - t0 >= GRACE_MIN_MS, 'the disconnect gets its grace period');
    assert.match(s.stderr, new RegExp(`Interrupt: interrupted by ${first}\n`));
    assert.doesNotMatch(s.stderr, new RegExp(second));
  });
}

test('SIGINT while a line is half written still interrupts', async () => {
  const s = await start();
  s.write('{"cmd": "pi');
  await new Promise((resolve) => setTimeout(resolve, 100));
  s.kill('SIGINT');
  const { code } = await s.exit();
  assert.equal(code, 1);
});

test('a huge line is read whole', async () => {
  const s = await start();
  const pad = 'p'.repeat(8 * 1024 * 1024);
  s.send(`{"pad": "${pad}", "cmd": "ping"}`);
  assert.deepEqual(await s.next(20000), { ev: 'pong' });
  s.send('x'.repeat(4 * 1024 * 1024));
  assert.deepEqual(await s.next(20000), { ev: 'error', msg: 'bad json: ' + 'x'.repeat(80) });
  s.end();
  assert.equal((await s.exit()).code, 0);
});

test('deeply nested lines do not crash the server', async () => {
  // A million levels take a second or two in the usual build, and several
  // times ten in a sanitizer build: the bounds only tell a hang.
  const BOUND_MS = 90000;
  const s = await start();
  const depth = 1000000;
  s.send('['.repeat(depth) + ']'.repeat(depth));
  assert.deepEqual(await s.next(BOUND_MS), { ev: 'error', msg: 'command must be a JSON object' });
  s.send('['.repeat(depth));
  assert.deepEqual(await s.next(BOUND_MS), { ev: 'error', msg: 'bad json: ' + '['.repeat(80) });
  s.send('{"cmd": "ping", "x": ' + '{"a": '.repeat(depth) + '1' + '}'.repeat(depth) + '}');
  assert.deepEqual(await s.next(BOUND_MS), { ev: 'pong' });
  s.send({ cmd: 'shutdown' });
  assert.equal((await s.exit(BOUND_MS)).code, 0);
});

test('events of both threads come out as whole lines', async () => {
  const s = await start();
  // Disconnects report from the worker while pings answer from the main thread.
  let lines = '';
  for (let i = 0; i < 5; ++i) {
    lines += '{"cmd": "disconnect"}\n';
    for (let j = 0; j < 200; ++j) lines += '{"cmd": "ping"}\n';
  }
  s.write(lines);
  const got = await s.collectUntil(
    (() => { let states = 0, pongs = 0; return (e) => { if (e.ev === 'state') ++states; if (e.ev === 'pong') ++pongs; return states === 5 && pongs === 1000; }; })(),
    20000);
  assert.ok(got.every((e) => e.ev === 'pong' || e.ev === 'state'), JSON.stringify(got.find((e) => e.ev !== 'pong' && e.ev !== 'state')));
  s.end();
  assert.equal((await s.exit()).code, 0);
});
