// Every way the process ends leaves the toy at rest, through the real binary
// and its BlueZ backend against a BlueZ-shaped peer: the host's kill
// (SIGTERM), a closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT), which are the
// interrupt as Ctrl-C is; a shutdown behind a backlog of playback commands; and a
// shutdown while the toy's Disconnect is slow or hangs.
//
// Each case has its own peer and its own 12 s scan; they run at the same
// time.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DOWN, TOY, UP, ZERO_WRITE, connectToy, log, sleep, withPeer,
} from './lib/peer.mjs';

// The grace period after the loop ends, with generous bounds.
const GRACE_MIN_MS = 700;
const GRACE_MAX_MS = 4000;

const isZero = (w) => w.data.every((b, i) => i === 0 || b === 0);

// The writes after the last one that was not the zero command.
function zeroTail(writes) {
  let i = writes.length;
  while (i > 0 && isZero(writes[i - 1])) --i;
  return writes.slice(i);
}

async function calls(peer) {
  return JSON.parse(await peer.cmd('calls', TOY));
}

// Connects, starts an endless effect preview and waits until it drives the
// toy.
async function playing(s, peer, ...deviceFlags) {
  assert.deepEqual(await connectToy(s, peer, ...deviceFlags), [log(`connected UFO-TW (${TOY})`), UP]);
  s.send({ cmd: 'preview_effect', design: 'A', motion: 'sawa' });
  await s.collectUntil((e) => e.ev === 'tick' && e.ls > 0, 5000);
}

// The toy was driven, and the stop burst went out after the last playback
// write; the link was closed after it.
async function leftAtRest(peer) {
  const writes = await peer.writes(TOY);
  assert.ok(writes.some((w) => !isZero(w)), 'the preview drove the toy');
  const tail = zeroTail(writes);
  assert.ok(tail.length >= 3, `the stop burst: ${JSON.stringify(writes.slice(-8))}`);
  for (const w of tail) assert.deepEqual(w, ZERO_WRITE);
  assert.deepEqual(await calls(peer), ['Connect', 'Disconnect']);
}

describe('the toy is left at rest however the process ends', { concurrency: true }, () => {
  for (const signal of ['SIGTERM', 'SIGHUP', 'SIGQUIT']) {
    test(`${signal} during a preview_effect: the stop burst and the Disconnect, then exit 1 with a trace`, async () => {
      await withPeer(async (s, peer) => {
        await playing(s, peer);
        const t0 = performance.now();
        s.kill(signal);
        assert.deepEqual(await s.exit(), { code: 1, signal: null });
        assert.ok(s.exitedAt - t0 >= GRACE_MIN_MS, 'the disconnect gets its grace period');
        assert.match(s.stderr, new RegExp(`Interrupt: interrupted by ${signal}`));
        assert.deepEqual(s.events.filter((e) => e.ev !== 'tick').slice(-3), [log('disconnected'), DOWN, DOWN]);
        await leftAtRest(peer);
      });
    });
  }

  test('shutdown behind 50 queued preview_effect lines: the stop burst and the Disconnect, then exit 0', async (t) => {
    await withPeer(async (s, peer) => {
      await playing(s, peer);
      let lines = '';
      for (let seed = 0; seed < 50; ++seed) {
        lines += JSON.stringify({ cmd: 'preview_effect', design: 'B', motion: 'kosu', seed }) + '\n';
      }
      s.write(lines + JSON.stringify({ cmd: 'shutdown' }) + '\n');
      const t0 = performance.now();
      assert.deepEqual(await s.exit(), { code: 0, signal: null });
      const elapsed = s.exitedAt - t0;
      t.diagnostic(`exit ${elapsed.toFixed(0)} ms after the shutdown was written`);
      assert.ok(elapsed >= GRACE_MIN_MS && elapsed < GRACE_MAX_MS, `exit after ${elapsed} ms`);
      assert.deepEqual(s.events.filter((e) => e.ev !== 'tick').slice(-3), [log('disconnected'), DOWN, DOWN]);
      await leftAtRest(peer);
    });
  });

  // The process outwaits a Disconnect that is slow, so that the link is
  // really closed when it exits, but not one that hangs.
  const slowLinks = [
    { name: 'slow', replyAfterS: 1.5, finished: true },
    { name: 'hanging', replyAfterS: 10, finished: false },
  ];
  for (const { name, replyAfterS, finished } of slowLinks) {
    test(`shutdown while the toy's Disconnect is ${name}: the stop burst first, and exit 0 within a few seconds`, async (t) => {
      await withPeer(async (s, peer) => {
        await playing(s, peer, '--disconnect-reply-delay', String(replyAfterS));
        s.send({ cmd: 'shutdown' });
        const t0 = performance.now();
        assert.deepEqual(await s.exit(), { code: 0, signal: null });
        const elapsed = s.exitedAt - t0;
        t.diagnostic(`exit ${elapsed.toFixed(0)} ms after the shutdown was written`);
        assert.ok(elapsed >= GRACE_MIN_MS, `exit after ${elapsed} ms`);
        // Well before the hanging Disconnect would answer.
        assert.ok(elapsed < 8000, `exit after ${elapsed} ms`);
        if (finished) {
          // The disconnect's own "state" comes only once the Disconnect has
          // answered: the process waited for it.
          assert.deepEqual(s.events.filter((e) => e.ev !== 'tick').slice(-3), [log('disconnected'), DOWN, DOWN]);
        }
        // The peer answers again once its Disconnect is over.
        await sleep(Math.max(0, replyAfterS * 1000 - (performance.now() - t0)));
        await leftAtRest(peer);
      });
    });
  }
});
