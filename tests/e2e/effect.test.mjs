// The effect commands through the real process, without a toy: a timed play
// runs its course and ends with "effect_end", a preview ticks about every
// 90 ms with the generator's values, a new preview replaces the old one
// silently, and every rejected command gets its exact error text.
import { describe, test, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverPool } from './lib/harness.mjs';

const server = serverPool(after);

const PERIOD_MS = 90;
const PLAY = 'play_effect invalid: ';
const PREVIEW = 'preview_effect invalid: ';
const P_TEXT = 'p must be a finite number from 0 to 1';
const RANGE_TEXT = 'min/max must be integers from 0 to 100';
const PARAMS_TEXT = 'params must be an object';
const SECONDS_TEXT = 'seconds must be a positive finite number';
const CHECK_TEXTS = [P_TEXT, RANGE_TEXT, PARAMS_TEXT, SECONDS_TEXT];
// Stands for "the conversion's own error": its wording is not fixed, but it
// is some text, and none of the checks' own.
const CONVERSION = Symbol('conversion error');

const zeroTick = { ev: 'tick', ls: 0, lccw: false, rs: 0, rccw: false };

// A command line from fields, or a raw line (for NaN, huge integers and the
// like, which JSON.stringify cannot write).
function line(cmd, fields) {
  if (typeof fields === 'string') return `{"cmd": "${cmd}", ${fields}}`;
  return JSON.stringify({ cmd, ...fields });
}

// The next n ticks, each stamped with its arrival time; fails on any other
// event in between.
async function ticks(s, n, timeoutMs = 5000) {
  const out = [];
  while (out.length < n) {
    const e = await s.next(timeoutMs);
    assert.equal(e.ev, 'tick', `expected a tick, got ${JSON.stringify(e)}`);
    out.push({ ...e, at: performance.now() });
  }
  return out;
}

const strip = ({ at, ...e }) => e;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function assertError(got, prefix, expected, what) {
  assert.equal(got.length, 1, `${what}: ${JSON.stringify(got)}`);
  assert.equal(got[0].ev, 'error', what);
  if (expected === CONVERSION) {
    assert.ok(got[0].msg.startsWith(prefix), `${what}: ${got[0].msg}`);
    const text = got[0].msg.slice(prefix.length);
    assert.ok(text.length > 0 && !CHECK_TEXTS.includes(text), `${what}: ${got[0].msg}`);
  } else {
    assert.equal(got[0].msg, prefix + expected, what);
  }
}

// [what, fields or raw members, the text after the prefix]
const REJECTED = [
  ['p 1.5', { p: 1.5 }, P_TEXT],
  ['p -0.1', { p: -0.1 }, P_TEXT],
  ['p NaN', '"p": NaN', P_TEXT],
  ['p "nan"', { p: 'nan' }, P_TEXT],
  ['p "-inf"', { p: '-inf' }, P_TEXT],
  ['p Infinity', '"p": Infinity', P_TEXT],
  ['p 1e400', '"p": 1e400', P_TEXT],
  ['p null', { p: null }, CONVERSION],
  ['p "x"', { p: 'x' }, CONVERSION],
  ['p []', { p: [] }, CONVERSION],
  ['p huge integer', `"p": 1${'0'.repeat(400)}`, CONVERSION],
  ['min 101', { min: 101 }, RANGE_TEXT],
  ['min -1', { min: -1 }, RANGE_TEXT],
  ['max 101', { max: 101 }, RANGE_TEXT],
  ['max -1', { max: -1 }, RANGE_TEXT],
  ['min 100.5 stays 100, max 101', { min: 100.5, max: 101 }, RANGE_TEXT],
  ['huge integer min', '"min": 123456789012345678901234567890', RANGE_TEXT],
  ['huge real max', { max: 1e300 }, RANGE_TEXT],
  ['min "12.5"', { min: '12.5' }, CONVERSION],
  ['min null', { min: null }, CONVERSION],
  ['min 1e400', '"min": 1e400', CONVERSION],
  ['max NaN', '"max": NaN', CONVERSION],
  ['min out of range, max not a number', { min: 500, max: 'x' }, CONVERSION],
  ['params []', { params: [] }, PARAMS_TEXT],
  ['params 5', { params: 5 }, PARAMS_TEXT],
  ['params "x"', { params: 'x' }, PARAMS_TEXT],
  ['params false', { params: false }, PARAMS_TEXT],
  ['a parameter too large for a real', `"params": {"max_scale": 1${'0'.repeat(400)}}`, CONVERSION],
  ['design "a"', { design: 'a' }, ''],
  ['design 1', { design: 1 }, ''],
  ['design null', { design: null }, ''],
  ['design ""', { design: '' }, ''],
  ['design "E"', { design: 'E' }, ''],
  ['motion "Sawa"', { motion: 'Sawa' }, ''],
  ['motion " sawa"', { motion: ' sawa' }, ''],
  ['seed "x"', { seed: 'x' }, CONVERSION],
  ['seed null', { seed: null }, CONVERSION],
  ['seed NaN', '"seed": NaN', CONVERSION],
  // Order of the checks: the first failure is the one reported.
  ['p and min both bad', { p: 2, min: 101 }, P_TEXT],
  ['p not a number and min bad', { p: 'x', min: 101 }, CONVERSION],
  ['min and params both bad', { min: 101, params: [] }, RANGE_TEXT],
  ['params and design both bad', { params: [], design: 'x' }, PARAMS_TEXT],
  ['design bad and seed not a number', { design: 'x', seed: 'y' }, CONVERSION],
];

const REJECTED_SECONDS = [
  ['seconds 0', { seconds: 0 }, SECONDS_TEXT],
  ['seconds -0.0', '"seconds": -0.0', SECONDS_TEXT],
  ['seconds -1', { seconds: -1 }, SECONDS_TEXT],
  ['seconds "inf"', { seconds: 'inf' }, SECONDS_TEXT],
  ['seconds NaN', '"seconds": NaN', SECONDS_TEXT],
  ['seconds 1e400', '"seconds": 1e400', SECONDS_TEXT],
  ['seconds "abc"', { seconds: 'abc' }, CONVERSION],
  ['seconds null', { seconds: null }, CONVERSION],
  ['bad p and bad seconds: the p error', { seconds: -1, p: 7 }, P_TEXT],
  ['bad design and bad seconds: the generator\'s error', { design: 'x', seconds: 0 }, ''],
  ['bad params and bad seconds', { params: 1, seconds: 'x' }, PARAMS_TEXT],
];

// Every test has its own server, so they run side by side; the long plays
// would otherwise add up.
describe('effect commands', { concurrency: true }, () => {
  test('play_effect of 1 s: effect_end after 11 passes and the stop burst', async () => {
    const s = await server();
    const t0 = performance.now();
    s.send({ cmd: 'play_effect', seconds: 1 });
    const got = await s.collectUntil((e) => e.ev === 'effect_end', 5000);
    const took = performance.now() - t0;
    assert.deepEqual(got, [{ ev: 'effect_end' }], 'a timed play sends no tick');
    // 11 passes of 90 ms and the burst's two pauses: 1.17 s at the least.
    assert.ok(took >= 13 * PERIOD_MS - 20 && took < 3000, `effect_end after ${took} ms`);
    assert.deepEqual(await s.collectFor(300), [], 'nothing after effect_end');
  });

  test('play_effect lengths: the default and "10" play 111 passes', async (t) => {
    const lengths = [['no key but cmd', {}], ['seconds as text', { seconds: '10' }]];
    await Promise.all(lengths.map(([what, fields]) => t.test(what, async () => {
        const s = await server();
        const t0 = performance.now();
        s.send(line('play_effect', fields));
        const got = await s.collectUntil((e) => e.ev === 'effect_end', 20000);
        const took = performance.now() - t0;
        assert.deepEqual(got, [{ ev: 'effect_end' }]);
        // 111 passes and two pauses: 10.17 s; 112 would be 10.26 s at least.
        assert.ok(took >= 113 * PERIOD_MS - 20 && took < 14000, `effect_end after ${took} ms`);
      })));
  });

  test('preview_effect ticks about every 90 ms with the generator\'s values', async () => {
    const s = await server();
    // Design A, sawa, p 0.37, range 20 to 80, seed 1: the left speed starts
    // 38, 38, 39, 39, 40, the sides mirror each other, and the first reversal
    // comes at tick 24.
    s.send({ cmd: 'preview_effect', design: 'A', motion: 'sawa', p: 0.37, min: 20, max: 80, seed: 1 });
    const got = await ticks(s, 30);
    s.send({ cmd: 'stop' });

    assert.deepEqual(got.slice(0, 5).map((e) => e.ls), [38, 38, 39, 39, 40]);
    for (const [i, e] of got.entries()) {
      assert.deepEqual(Object.keys(strip(e)), ['ev', 'ls', 'lccw', 'rs', 'rccw']);
      assert.equal(e.rs, e.ls, `tick ${i + 1}`);
      assert.equal(e.rccw, !e.lccw, `tick ${i + 1}`);
      assert.equal(e.lccw, i + 1 >= 24, `tick ${i + 1}: the first reversal is at tick 24`);
    }

    const gaps = got.slice(1).map((e, i) => e.at - got[i].at);
    assert.ok(Math.abs(median(gaps) - PERIOD_MS) < 15, `median gap ${median(gaps)} ms`);
    const span = got.at(-1).at - got[0].at;
    assert.ok(span >= 29 * PERIOD_MS - 30 && span < 29 * PERIOD_MS * 1.5, `29 gaps took ${span} ms`);

    // The stop ends it without the preview's own end events.
    const rest = await s.collectFor(500);
    assert.ok(rest.every((e) => e.ev === 'tick' && e.ls !== 0), JSON.stringify(rest));
    assert.ok(rest.length <= 1, 'at most one tick after the stop was read');
  });

  test('equal arguments give equal ticks in separate processes; seed -1 is seed 1', async () => {
    const big = '123456789012345678901234567890123';
    const cases = [
      ['seed 1', 'seed -1', '"design": "A", "motion": "sawa", "seed": 1', '"design": "A", "motion": "sawa", "seed": -1'],
      ['huge seed with params', 'the same again',
        `"design": "D", "motion": "kari", "p": 0.8, "min": 25, "max": 95, "seed": ${big}, "params": {"max_scale": 0.7}`,
        `"design": "D", "motion": "kari", "p": 0.8, "min": 25, "max": 95, "seed": ${big}, "params": {"max_scale": 0.7}`],
    ];
    for (const [whatA, whatB, a, b] of cases) {
      const [sa, sb] = await Promise.all([server(), server()]);
      sa.send(line('preview_effect', a));
      sb.send(line('preview_effect', b));
      const [ta, tb] = await Promise.all([ticks(sa, 20), ticks(sb, 20)]);
      sa.send({ cmd: 'stop' });
      sb.send({ cmd: 'stop' });
      assert.deepEqual(tb.map(strip), ta.map(strip), `${whatA} vs ${whatB}`);
    }
  });

  test('a new preview replaces the old one: no zero tick, no effect_end, a burst between', async () => {
    const s = await server();
    // The first runs at 90 (range 90 to 90), the second is the seed-1 sequence
    // that starts at 38: every tick shows whose it is.
    s.send({ cmd: 'preview_effect', min: 90, max: 90 });
    const first = await ticks(s, 5);
    assert.ok(first.every((e) => e.ls === 90 && e.rs === 90), JSON.stringify(first.map(strip)));

    s.send({ cmd: 'preview_effect', min: 20, max: 80, seed: 1 });
    const seen = [];
    for (;;) {
      const [e] = await ticks(s, 1);
      seen.push(e);
      if (e.ls !== 90) break;
    }
    const lastOld = seen.length >= 2 ? seen.at(-2) : first.at(-1);
    const firstNew = seen.at(-1);
    assert.equal(firstNew.ls, 38, 'the new preview starts at its first step');
    assert.ok(seen.length <= 3, `${seen.length - 1} old ticks after the new command`);
    // The old one's stop burst: two pauses between its last tick and the new
    // one's first.
    const gap = firstNew.at - lastOld.at;
    assert.ok(gap >= 2 * PERIOD_MS - 25, `gap of ${gap} ms`);
    assert.deepEqual((await ticks(s, 4)).map((e) => e.ls), [38, 39, 39, 40]);

    s.send({ cmd: 'stop' });
    const rest = await s.collectFor(500);
    assert.ok(!rest.some((e) => e.ev === 'effect_end' || (e.ev === 'tick' && e.ls === 0)),
      JSON.stringify(rest));
    assert.ok(!seen.concat(first).some((e) => e.ls === 0), 'no zero tick from the replaced one');
  });

  test('a rejected command leaves the running preview alone', async () => {
    // A replacement of any kind would break the sequence off: an undisturbed
    // preview with the same arguments, in a process of its own, shows what
    // the first must go on with, step for step.
    const args = { cmd: 'preview_effect', design: 'A', motion: 'sawa', seed: 3 };
    const [s, undisturbed] = await Promise.all([server(), server()]);
    s.send(args);
    undisturbed.send(args);
    const first = await ticks(s, 3);
    s.send({ cmd: 'play_effect', seconds: 0 });
    s.send({ cmd: 'preview_effect', p: 2 });
    s.send({ cmd: 'play_effect', design: 'a' });
    const got = await s.collectUntil(
      (() => { let n = 0; return (e) => e.ev === 'error' && ++n === 3; })());
    const more = await ticks(s, 8);
    s.send({ cmd: 'stop' });

    assert.deepEqual(got.filter((e) => e.ev === 'error').map((e) => e.msg), [
      PLAY + SECONDS_TEXT, PREVIEW + P_TEXT, PLAY,
    ]);
    const all = first.concat(got.filter((e) => e.ev === 'tick'), more).map(strip);
    const expected = (await ticks(undisturbed, all.length)).map(strip);
    undisturbed.send({ cmd: 'stop' });
    assert.ok(expected.some((e) => e.ls !== expected[0].ls), 'a sequence that shows a restart');
    assert.deepEqual(all, expected, 'the same preview, step for step');
  });

  test('every rejection of play_effect and preview_effect, with its exact text', async () => {
    const s = await server();
    for (const [what, fields, text] of REJECTED.concat(REJECTED_SECONDS)) {
      s.send(line('play_effect', fields));
      assertError(await s.sync(), PLAY, text, `play_effect, ${what}`);
    }
    for (const [what, fields, text] of REJECTED) {
      s.send(line('preview_effect', fields));
      assertError(await s.sync(), PREVIEW, text, `preview_effect, ${what}`);
    }
    // Nothing was started by any of them.
    assert.deepEqual(await s.collectFor(300), []);
  });

  const ACCEPTED = [
    ['p "0.5"', { p: '0.5' }],
    ['p true', { p: true }],
    ['p -0.0', '"p": -0.0'],
    ['p 0', { p: 0 }],
    ['p 1', { p: 1 }],
    ['min 90, max 20', { min: 90, max: 20 }],
    ['min 10.9', { min: 10.9 }],
    ['min -0.5', { min: -0.5 }],
    ['min true, max "100"', { min: true, max: '100' }],
    ['range 0 to 0', { min: 0, max: 0 }],
    ['params {}', { params: {} }],
    ['params null', { params: null }],
    ['unknown and unconvertible parameters', { params: { nope: 1, max_scale: 'x', rev_lo: null } }],
    ['huge seed', `"seed": -${'9'.repeat(60)}`],
    ['seed 1.5', { seed: 1.5 }],
    ['other keys ignored', { left: 'x', level: [] }],
    ['seconds "0.05"', { seconds: '0.05' }],
    ['seconds true', { seconds: true }],
  ];

  test('accepted play_effect values play and end with effect_end', async () => {
    const s = await server();
    const designs = ['A', 'B', 'C', 'D'].flatMap((design) =>
      ['sawa', 'kosu', 'kori', 'kari'].map((motion) => [`${design} ${motion}`, { design, motion }]));
    for (const [what, fields] of ACCEPTED.concat(designs)) {
      const withLength = typeof fields === 'string'
        ? `${fields}, "seconds": 0.05`
        : { seconds: 0.05, ...fields };
      s.send(line('play_effect', withLength));
      const got = await s.collectUntil((e) => e.ev !== 'tick', 3000);
      assert.deepEqual(got, [{ ev: 'effect_end' }], what);
    }
  });

  test('preview_effect does not read seconds', async () => {
    const s = await server();
    for (const seconds of [-1, 'abc', null, 0]) {
      s.send({ cmd: 'preview_effect', seconds });
      const got = await ticks(s, 2);
      assert.equal(got.length, 2, String(seconds));
    }
    s.send({ cmd: 'stop' });
  });
});
