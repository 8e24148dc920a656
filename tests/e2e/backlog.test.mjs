// A backlog of playback commands, through the real binary: the last command
// wins at once however many came before it, and a flood costs no memory.
// Commands that come faster than a stop burst each (a host that sends one per
// slider move) would otherwise play out one after the other, long after the
// host asked for something else.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { start } from './lib/harness.mjs';
import { TOY, UP, ZERO_WRITE, connectToy, log, sleep, withPeer } from './lib/peer.mjs';

const isZero = (w) => w.data.every((b, i) => i === 0 || b === 0);

function previewLines(n) {
  let lines = '';
  for (let seed = 0; seed < n; ++seed) {
    lines += JSON.stringify({ cmd: 'preview_effect', design: 'A', motion: 'sawa', seed }) + '\n';
  }
  return lines;
}

// The peak resident memory of a running process, in KiB.
function peakRssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmHWM:\s+(\d+) kB$/m.exec(status)[1]);
}

describe('a backlog of playback commands', { concurrency: true }, () => {
  test('200 queued preview_effect lines, then stop: only zero writes within a couple of seconds', async (t) => {
    await withPeer(async (s, peer) => {
      assert.deepEqual(await connectToy(s, peer), [log(`connected UFO-TW (${TOY})`), UP]);
      s.send({ cmd: 'preview_effect', design: 'A', motion: 'sawa' });
      await s.collectUntil((e) => e.ev === 'tick' && e.ls > 0, 5000);
      const ticksBefore = s.events.length;
      s.write(previewLines(200) + JSON.stringify({ cmd: 'stop' }) + '\n');
      const t0 = Date.now();
      await sleep(2000);

      const settled = await peer.writes(TOY);
      const lastDriven = settled.findLastIndex((w) => !isZero(w));
      const tail = settled.slice(lastDriven + 1);
      assert.ok(tail.length >= 3, `the stop burst: ${JSON.stringify(settled.slice(-8))}`);
      for (const w of tail) assert.deepEqual(w, ZERO_WRITE);
      // A burst per queued command would still be going: 200 of them take
      // over half a minute.
      await sleep(1000);
      assert.equal((await peer.writes(TOY)).length, settled.length, 'the toy stays at rest');
      // At most the one step of the sequence that had already taken over
      // when the rest arrived, and what the old one wrote meanwhile.
      const driven = s.events.slice(ticksBefore).filter((e) => e.ev === 'tick' && (e.ls > 0 || e.rs > 0));
      assert.ok(driven.length <= 5, `${driven.length} driven ticks after the flood`);
      const logged = await peer.loggedWrites();
      const last = logged.findLast((w) => !isZero(w));
      t.diagnostic(`last driven write ${(last.at - t0).toFixed(0)} ms after the stop was written, ` +
        `the last zero write ${(logged.at(-1).at - t0).toFixed(0)} ms after it; ${driven.length} driven ticks`);
    });
  });

  test('20000 queued preview_effect lines, then stop: memory stays flat and ping is answered', async (t) => {
    // Under AddressSanitizer freed memory stays in its quarantine (256 MiB
    // unless told): keep that small, so that the peak shows what the server
    // itself holds. Other builds ignore the variable.
    const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=4'].filter(Boolean).join(':');
    const s = await start({ env: { ...process.env, ASAN_OPTIONS: asan } });
    try {
      s.send({ cmd: 'preview_effect', design: 'A', motion: 'sawa' });
      await s.collectUntil((e) => e.ev === 'tick' && e.ls > 0, 5000);
      const before = peakRssKiB(s.child.pid);
      // The pong comes once the main thread has read every line.
      s.write(previewLines(20000) + JSON.stringify({ cmd: 'stop' }) + '\n' +
        JSON.stringify({ cmd: 'ping' }) + '\n');
      await s.collectUntil((e) => e.ev === 'pong', 20000);
      await sleep(1000);
      const peak = peakRssKiB(s.child.pid);
      t.diagnostic(`peak RSS ${before} KiB before the flood, ${peak} KiB after it`);
      // Each queued command held its generator, about 11 KiB: 20000 of them
      // took over 200 MiB.
      assert.ok(peak - before < 64 * 1024, `peak RSS grew by ${peak - before} KiB`);

      s.events = [];
      const p0 = performance.now();
      s.send({ cmd: 'ping' });
      assert.deepEqual(await s.next(), { ev: 'pong' });
      t.diagnostic(`pong ${(performance.now() - p0).toFixed(1)} ms after the ping`);
      assert.deepEqual(await s.collectFor(500), [], 'the stop ended the playback');
    } finally {
      s.end();
      await s.exit().catch(() => s.kill());
    }
  });
});
