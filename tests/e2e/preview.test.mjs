// The "preview" command through the real binary, without a toy: which values
// of `seconds` it rejects and with which text, that a preview sends no event
// of its own, and how long its ending takes when a newer command, a stop or
// a shutdown ends it. Without a link every write answers "not connected", so
// a preview still plays with its pauses, and each stop burst lasts two pauses
// of 0.09 s; the ticks of an effect preview show when the next sequence
// starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start } from './lib/harness.mjs';

const NOT_POSITIVE = 'preview invalid: seconds must be a positive finite number';
// One stop burst without a link: two pauses, less what a coarse clock loses.
const BURST_MS = 170;
const TICK = { cmd: 'preview_effect', design: 'A', motion: 'sawa', min: 50, max: 50 };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Milliseconds from sending `command` until the first "tick".
async function msToFirstTick(s, command) {
  const t0 = performance.now();
  s.send(command);
  const got = await s.collectUntil((e) => e.ev === 'tick', 5000);
  assert.equal(got.length, 1, JSON.stringify(got));
  return performance.now() - t0;
}

test('seconds that are not a positive finite number, each with its text', async () => {
  const s = await start();
  const notPositive = ['false', '0', '-1', '0.0', '-0.0', '"nan"', '"inf"', '"-Infinity"',
    'Infinity', '-Infinity', 'NaN', '1e999', '"1e400"'];
  for (const seconds of notPositive) {
    s.send(`{"cmd": "preview", "seconds": ${seconds}}`);
    assert.deepEqual(await s.sync(), [{ ev: 'error', msg: NOT_POSITIVE }], `seconds ${seconds}`);
  }
  // A value that does not convert: the prefix and the conversion's own text.
  for (const seconds of ['null', '[]', '{}', '"abc"', '"2.5s"']) {
    s.send(`{"cmd": "preview", "seconds": ${seconds}}`);
    const got = await s.sync();
    assert.equal(got.length, 1, `seconds ${seconds}: ${JSON.stringify(got)}`);
    assert.equal(got[0].ev, 'error');
    assert.match(got[0].msg, /^preview invalid: \S/, `seconds ${seconds}`);
    assert.notEqual(got[0].msg, NOT_POSITIVE, `seconds ${seconds}`);
  }
  // An integer too large for a real is reported by the command loop.
  s.send(`{"cmd": "preview", "seconds": 1${'0'.repeat(400)}}`);
  const got = await s.sync();
  assert.equal(got.length, 1, JSON.stringify(got));
  assert.match(got[0].msg, /^command 'preview' invalid: \S/);
  s.end();
  assert.deepEqual(await s.exit(), { code: 0, signal: null });
});

test('an accepted preview sends no event, whatever its pattern, intensity and level', async () => {
  const s = await start();
  const accepted = [
    {},
    { seconds: '2.5' },
    { seconds: true },
    { seconds: 1e308 },
    { pattern: 'wave', intensity: 'weak' },
    { pattern: 'intermittent', level: 150 },
    { pattern: 'Wave', intensity: 'Strong', level: '55.5' },
    { pattern: null, intensity: null, level: null },
    { pattern: 5, intensity: [], level: {} },
  ];
  for (const fields of accepted) s.send({ cmd: 'preview', ...fields });
  assert.deepEqual(await s.sync(), []);
  assert.deepEqual(await s.collectFor(300), [], 'nothing from the worker either');
  s.send({ cmd: 'stop' });
  s.end();
  assert.deepEqual(await s.exit(), { code: 0, signal: null });
  assert.equal(s.stderr, '');
});

test('a newer sequence starts only after the playing preview has sent its burst', async () => {
  const s = await start();
  s.send({ cmd: 'preview', seconds: 30 });
  await sleep(300);
  const waited = await msToFirstTick(s, TICK);
  assert.ok(waited >= BURST_MS, `first tick after ${waited} ms`);
  // And the other way: a preview ends the effect preview silently.
  s.send({ cmd: 'preview', seconds: 30 });
  const after = await s.collectFor(500);
  assert.ok(after.every((e) => e.ev === 'tick' && e.ls === 50), JSON.stringify(after));
  assert.ok(after.length <= 2, `ticks went on: ${after.length}`);
  s.send({ cmd: 'shutdown' });
  assert.deepEqual(await s.exit(), { code: 0, signal: null });
});

test('a preview too long to count plays until something replaces it', async () => {
  const s = await start();
  s.send({ cmd: 'preview', pattern: 'intermittent', seconds: 1e308 });
  await sleep(1000);
  const waited = await msToFirstTick(s, TICK);
  assert.ok(waited >= BURST_MS, `first tick after ${waited} ms`);
  s.send({ cmd: 'shutdown' });
  assert.deepEqual(await s.exit(), { code: 0, signal: null });
});

test('stop during a preview: the preview\'s burst, then the stop\'s own', async () => {
  const s = await start();
  s.send({ cmd: 'preview', pattern: 'wave', seconds: 30 });
  await sleep(300);
  s.send({ cmd: 'stop' });
  const waited = await msToFirstTick(s, TICK);
  assert.ok(waited >= 2 * BURST_MS, `first tick after ${waited} ms`);
  assert.deepEqual(await s.sync(), [], 'the stop sent no event of its own');
  s.send({ cmd: 'shutdown' });
  assert.deepEqual(await s.exit(), { code: 0, signal: null });
});

test('shutdown during a preview: three bursts, the disconnect\'s state, exit 0', async () => {
  const s = await start();
  s.send({ cmd: 'preview', seconds: 30 });
  await sleep(300);
  const t0 = performance.now();
  s.send({ cmd: 'shutdown' });
  // The preview's ending, the stop that "shutdown" submits and the stop
  // inside the disconnect, all inside the grace period.
  const got = await s.collectUntil((e) => e.ev === 'state', 5000);
  const stateAfter = performance.now() - t0;
  assert.deepEqual(got, [{ ev: 'state', connected: false, address: null, name: null }]);
  assert.ok(stateAfter >= 3 * BURST_MS, `state after ${stateAfter} ms`);
  const { code, signal } = await s.exit();
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  const exitAfter = s.exitedAt - t0;
  assert.ok(exitAfter >= 700 && exitAfter < 4000, `exit after ${exitAfter} ms`);
  assert.equal(s.stderr, '');
});
