// Every way the process ends leaves the toy at rest, through the real binary
// and its BlueZ backend against a BlueZ-shaped peer: the host's kill
// (SIGTERM), a closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT), which are the
// interrupt as Ctrl-C is; a shutdown behind a backlog of playback commands; a
// shutdown or the end of input while the toy's Disconnect is slow or hangs;
// and a host that stops reading its events, or closes its end of them, while
// the toy plays.
//
// Each case has its own peer and its own 12 s scan; the cases of a group run
// at the same time.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DOWN, TOY, UP, ZERO_WRITE, connectToy, log, sleep, waitWrites, withPeer,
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
  // really closed when it exits and the host hears so, but not one that
  // hangs; whether the host sent shutdown or ended its input.
  // waitsMs: how long the process waits at least, for the answer or up to
  // its 3 s bound.
  const slowLinks = [
    { name: 'slow', replyAfterS: 1.5, finished: true, waitsMs: 1500 },
    { name: 'hanging', replyAfterS: 10, finished: false, waitsMs: 2500 },
  ];
  const quits = [
    { name: 'shutdown', quit: (s) => s.send({ cmd: 'shutdown' }) },
    { name: 'the end of input', quit: (s) => s.end() },
  ];
  for (const { name: quitName, quit } of quits) {
    for (const { name, replyAfterS, finished, waitsMs } of slowLinks) {
      test(`${quitName} while the toy's Disconnect is ${name}: the stop burst first, and exit 0 within a few seconds`, async (t) => {
        await withPeer(async (s, peer) => {
          await playing(s, peer, '--disconnect-reply-delay', String(replyAfterS));
          quit(s);
          const t0 = performance.now();
          assert.deepEqual(await s.exit(), { code: 0, signal: null });
          const elapsed = s.exitedAt - t0;
          t.diagnostic(`exit ${elapsed.toFixed(0)} ms after ${quitName}`);
          // Past the grace period, and well before the hanging Disconnect
          // would answer.
          assert.ok(elapsed >= waitsMs, `exit after ${elapsed} ms`);
          assert.ok(elapsed < 8000, `exit after ${elapsed} ms`);
          if (finished) {
            // The disconnect's own "state" comes only once the Disconnect has
            // answered, and still reaches the host.
            assert.deepEqual(s.events.filter((e) => e.ev !== 'tick').slice(-3), [log('disconnected'), DOWN, DOWN]);
          }
          // The peer answers again once its Disconnect is over.
          await sleep(Math.max(0, replyAfterS * 1000 - (performance.now() - t0)));
          await leftAtRest(peer);
        });
      });
    }
  }
});

// An effect preview that never pauses: each of its writes drives the toy, so
// that a zero write is a stop.
const DRIVING = { cmd: 'preview_effect', design: 'A', motion: 'sawa', min: 30, max: 90, params: { pause_prob: 0 } };
// Pings whose pongs fill the pipe (64 KiB) many times over, beside what the
// host's own stream buffer takes before it stops reading (16 KiB).
const FLOOD = 20000;
const PONG_BYTES = '{"ev": "pong"}\n'.length;
const PIPE_BYTES = 64 * 1024;

async function waitCalls(peer, expected, timeoutMs = 10000) {
  const deadline = performance.now() + timeoutMs;
  for (;;) {
    const got = await calls(peer);
    if (JSON.stringify(got) === JSON.stringify(expected)) return;
    if (performance.now() > deadline) throw new Error(`calls never became ${JSON.stringify(expected)}: ${JSON.stringify(got)}`);
    await sleep(100);
  }
}

// Connects, stops reading stdout, sends a flood of pings and then the
// driving preview, and waits until the toy has taken ten of its writes while
// the host still reads nothing. The preview's line comes after the pings, so
// when it plays every pong has been made; they cannot all have gone out.
async function drivenWhileStalled(s, peer) {
  assert.deepEqual(await connectToy(s, peer), [log(`connected UFO-TW (${TOY})`), UP]);
  s.child.stdout.pause();
  const taken = () => s.stdoutBytes().length + s.child.stdout.readableLength;
  const before = taken();
  const start = (await peer.writes(TOY)).length;
  s.write(`${JSON.stringify({ cmd: 'ping' })}\n`.repeat(FLOOD) + `${JSON.stringify(DRIVING)}\n`);
  await waitWrites(peer, (w) => w.slice(start).filter((x) => !isZero(x)).length >= 10, 20000);
  // More than a pipe's worth of pongs has not reached the host: the pipe is
  // full, and the rest waits in the server.
  const unread = FLOOD * PONG_BYTES - (taken() - before);
  assert.ok(unread > PIPE_BYTES, `only ${unread} bytes of pongs unread`);
}

describe('a host that stops reading or goes away leaves the toy safe', { concurrency: true }, () => {
  test('a host that stops reading: the toy plays on, and every event comes out once it reads again', async () => {
    await withPeer(async (s, peer) => {
      await drivenWhileStalled(s, peer);
      const before = (await peer.writes(TOY)).length;
      await sleep(1000);
      assert.ok((await peer.writes(TOY)).length >= before + 5, 'the toy is driven while the host reads nothing');
      s.child.stdout.resume();
      let pongs = 0;
      const got = await s.collectUntil((e) => e.ev === 'pong' && ++pongs === FLOOD, 20000);
      assert.ok(got.every((e) => e.ev === 'pong' || e.ev === 'tick'), JSON.stringify(got.find((e) => e.ev !== 'pong' && e.ev !== 'tick')));
      // The preview's ticks go on after the pongs, as before the stall.
      assert.equal((await s.collectUntil((e) => e.ev === 'tick' && e.ls > 0, 5000)).at(-1).ev, 'tick');
    });
  });

  // Each way the host ends the process reaches the toy although the host
  // reads nothing: the stop burst and the Disconnect come while its stdout
  // stays unread.
  const endings = [
    { name: 'SIGTERM', end: (s) => s.kill('SIGTERM'), code: 1, trace: /Interrupt: interrupted by SIGTERM\n/ },
    { name: 'shutdown', end: (s) => s.send({ cmd: 'shutdown' }), code: 0 },
    { name: 'the end of input', end: (s) => s.end(), code: 0 },
  ];
  for (const { name, end, code, trace } of endings) {
    test(`a host that stopped reading, then ${name}: the stop burst and the Disconnect, exit ${code}`, async () => {
      await withPeer(async (s, peer) => {
        await drivenWhileStalled(s, peer);
        const ended = performance.now();
        end(s);
        await waitCalls(peer, ['Connect', 'Disconnect']);
        // The events it cannot take do not hold up the ending (0.8 s): the
        // process exits while they still wait.
        while (s.exitedAt === undefined && performance.now() - ended < 10000) await sleep(20);
        const exitedAfter = s.exitedAt - ended;
        assert.ok(exitedAfter < 2500, `exit after ${Math.round(exitedAfter)} ms`);
        s.child.stdout.resume();
        assert.deepEqual(await s.exit(), { code, signal: null });
        if (trace) {
          assert.match(s.stderr, trace);
        } else {
          assert.equal(s.stderr, '');
        }
        await leftAtRest(peer);
      });
    });
  }

  test('a host that reads nothing while more than the bound of events waits: ended as by a failed write', async () => {
    await withPeer(async (s, peer) => {
      assert.deepEqual(await connectToy(s, peer), [log(`connected UFO-TW (${TOY})`), UP]);
      s.send(DRIVING);
      await s.collectUntil((e) => e.ev === 'tick', 5000);
      s.child.stdout.pause();
      // Each unknown command comes back in full in its error: 6 MiB in all,
      // beyond the 4 MiB that may wait.
      const name = 'x'.repeat(64 * 1024);
      s.write(`${JSON.stringify({ cmd: name })}\n`.repeat(96));
      await waitCalls(peer, ['Connect', 'Disconnect']);
      s.child.stdout.resume();
      assert.deepEqual(await s.exit(), { code: 1, signal: null });
      assert.match(s.stderr, /unexpected failure\nstd::runtime_error: the host reads no events: more than 4194304 bytes wait for it\n/);
      await leftAtRest(peer);
    });
  });

  test('the host closes its stdout while ticks flow: stop, Disconnect, exit 1, and no later command reaches the toy', async () => {
    await withPeer(async (s, peer) => {
      assert.deepEqual(await connectToy(s, peer), [log(`connected UFO-TW (${TOY})`), UP]);
      s.send(DRIVING);
      await s.collectUntil((e) => e.ev === 'tick', 5000);
      const before = (await peer.writes(TOY)).length;
      s.child.stdout.destroy();
      // The first zero write: a tick has failed, and the toy is being
      // stopped.
      await waitWrites(peer, (w) => w.slice(before).some(isZero));
      s.send({ cmd: 'set', left: 77, right: 77 });
      assert.deepEqual(await s.exit(), { code: 1, signal: null });
      assert.match(s.stderr, /unexpected failure\nstd::system_error: write to standard output: Broken pipe\n/);
      await leftAtRest(peer);
      const writes = await peer.writes(TOY);
      assert.ok(!writes.some((w) => w.data[1] === 77), `the set reached the toy: ${JSON.stringify(writes.slice(-8))}`);
    });
  });
});
