// The toy link through the real binary and its BlueZ backend, against a
// BlueZ-shaped peer on a private system bus (tests/support/bluez_peer.py):
// connect, writes, disconnect, a lost link and each way a connect fails.
//
// Every real scan lasts the full 12 s, so each case has a peer of its own and
// the cases run at the same time; the suite takes about one scan.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import {
  DOWN, NEVER, TOY, UP, SCAN_MS, connectToy, log, sleep, waitWrites, withPeer,
} from './lib/peer.mjs';

// Polls until pred holds.
async function until(pred, timeoutMs = 5000) {
  const deadline = performance.now() + timeoutMs;
  while (!(await pred())) {
    if (performance.now() > deadline) throw new Error('never happened');
    await sleep(50);
  }
}

const NOT_FOUND = 'U.F.O. TWが見つかりませんでした。電源とBluetoothを確認してください';
const NOT_FOUND_ESCAPED =
  'U.F.O. TW\\u304c\\u898b\\u3064\\u304b\\u308a\\u307e\\u305b\\u3093\\u3067\\u3057\\u305f' +
  '\\u3002\\u96fb\\u6e90\\u3068Bluetooth\\u3092\\u78ba\\u8a8d\\u3057\\u3066\\u304f\\u3060\\u3055\\u3044';

describe('toy link against a BlueZ-shaped peer', { concurrency: true }, () => {
  test('connect, a second connect meanwhile, connect while up, writes, disconnect', async () => {
    await withPeer(async (s, peer) => {
      s.send({ cmd: 'connect' });
      s.send({ cmd: 'connect' });
      // Worker-loop events: the ping barrier does not cover them.
      assert.deepEqual(await s.next(), log('connect ignored: already scanning/connecting'));
      await peer.scanStarted();
      // A stronger device without a toy's name is passed over.
      await peer.addDevice('AA:BB:CC:DD:EE:09', '--name', 'Headphones', '--rssi', '-30');
      await peer.addDevice(TOY, '--name', 'UFO-TW', '--rssi', '-50', '--toy');
      assert.deepEqual(await s.collectUntil((e) => e.ev === 'state', SCAN_MS),
        [log(`connected UFO-TW (${TOY})`), UP]);

      s.send({ cmd: 'connect' });
      assert.deepEqual(await s.next(), UP);
      assert.deepEqual(await s.collectFor(300), [], 'one state, nothing else');

      // The pump writes the zero target first, then each change: the 3-byte
      // command, without response.
      s.send({ cmd: 'set', left: 40, right: 40, left_ccw: false, right_ccw: true });
      const writes = await waitWrites(peer, (w) => w.length >= 2);
      assert.deepEqual(writes.slice(0, 2), [
        { data: [5, 0, 0], options: { type: 'command' } },
        { data: [5, 40, 168], options: { type: 'command' } },
      ]);

      s.send({ cmd: 'disconnect' });
      // The callback's two events, then the disconnect's own state.
      const first = await s.collectUntil((e) => e.ev === 'state', 5000);
      const second = await s.collectUntil((e) => e.ev === 'state', 5000);
      assert.deepEqual([...first, ...second], [log('disconnected'), DOWN, DOWN]);
      // The stop burst went out before the link closed: three zero writes.
      const after = await peer.writes(TOY);
      const burst = after.slice(2);
      assert.ok(burst.length >= 3, JSON.stringify(after));
      for (const w of burst) assert.deepEqual(w, { data: [5, 0, 0], options: { type: 'command' } });
      assert.deepEqual(JSON.parse(await peer.cmd('calls', TOY)), ['Connect', 'Disconnect']);
      assert.deepEqual(await s.collectFor(300), []);
    });
  });

  test('remote disconnect during playback: disconnected, state, then the stop ends it', async () => {
    await withPeer(async (s, peer) => {
      assert.deepEqual(await connectToy(s, peer), [log(`connected UFO-TW (${TOY})`), UP]);
      s.send({ cmd: 'preview_effect', design: 'A', motion: 'sawa' });
      const ticks = await s.collectUntil((e) => e.ev === 'tick' && e.ls > 0, 5000);
      assert.ok(ticks.every((e) => e.ev === 'tick'), JSON.stringify(ticks));

      await peer.cmd('drop-link', TOY);
      const got = await s.collectUntil((e) => e.ev === 'state', 5000);
      assert.deepEqual(got.filter((e) => e.ev !== 'tick'), [log('disconnected'), DOWN]);
      // The stop that the lost link submits ends the preview: the ticks stop,
      // and a stopped preview sends no end.
      const settling = await s.collectFor(600);
      assert.ok(settling.every((e) => e.ev === 'tick'), JSON.stringify(settling));
      assert.deepEqual(await s.collectFor(800), []);
      const writes = (await peer.writes(TOY)).length;
      await sleep(300);
      assert.equal((await peer.writes(TOY)).length, writes, 'no writes after the link went down');
    });
  });

  test('a write that fails during playback: write failed, state, and the playback ends', async () => {
    await withPeer(async (s, peer) => {
      assert.deepEqual(await connectToy(s, peer), [log(`connected UFO-TW (${TOY})`), UP]);
      s.send({ cmd: 'play_effect', design: 'A', motion: 'sawa', seconds: 60 });
      await waitWrites(peer, (w) => w.length >= 4);
      await peer.cmd('fail-writes', TOY, '--message', 'Write not permitted');
      const got = await s.collectUntil((e) => e.ev === 'effect_end', 5000);
      assert.equal(got.length, 3, JSON.stringify(got));
      assert.equal(got[0].ev, 'error');
      assert.match(got[0].msg, /^write failed: .*Write not permitted/);
      assert.deepEqual(got.slice(1), [DOWN, { ev: 'effect_end' }]);
      assert.deepEqual(await s.collectFor(400), []);
    });
  });

  test('a write that is never answered: write failed within its bound, then serving goes on', async () => {
    await withPeer(async (s, peer) => {
      assert.deepEqual(await connectToy(s, peer), [log(`connected UFO-TW (${TOY})`), UP]);
      await waitWrites(peer, (w) => w.length >= 1);  // the pump's first pass
      await peer.cmd('hang-writes', TOY);
      const asked = performance.now();
      s.send({ cmd: 'set', left: 30, right: 30 });
      const got = await s.collectUntil((e) => e.ev === 'state', 20000);
      const waited = performance.now() - asked;
      assert.deepEqual(got, [
        { ev: 'error', msg: 'write failed: org.bluez did not answer WriteValue within 2 s' }, DOWN]);
      // Far below the 25 s that the bus library would wait on its own.
      assert.ok(waited < 12000, `the failure took ${Math.round(waited)} ms`);

      // Serving goes on: ping answers, and the next connect and write work.
      assert.deepEqual(await s.sync(), []);
      await peer.cmd('restore-writes', TOY);
      s.send({ cmd: 'connect' });
      await peer.scanStarted({ nth: 2 });
      await peer.cmd('set-rssi', TOY, '-50');
      assert.deepEqual(await s.collectUntil((e) => e.ev === 'state', SCAN_MS),
        [log(`connected UFO-TW (${TOY})`), UP]);
      s.send({ cmd: 'set', left: 10, right: 10 });
      await waitWrites(peer, (w) => w.length > 0 && w.at(-1).data.join() === '5,10,10');
      assert.deepEqual(await s.collectFor(300), []);
    });
  });

  // BlueZ forgets every strength when a discovery ends, and may say so
  // before or after it answers StopDiscovery.
  for (const order of ['before', 'after']) {
    test(`the strongest toy is chosen when the strengths are forgotten ${order} the scan's end`, async () => {
      await withPeer(async (s, peer) => {
        await peer.cmd('forget-rssi-on-stop', order);
        s.send({ cmd: 'connect' });
        await peer.scanStarted();
        // Listed first and stronger at first; the other one's last
        // advertisement is the strongest.
        await peer.addDevice('AA:BB:CC:DD:EE:02', '--name', 'UFO-TW', '--rssi', '-60', '--toy');
        await peer.addDevice(TOY, '--name', 'UFO-TW', '--rssi', '-75', '--toy');
        await peer.cmd('set-rssi', TOY, '-45');
        assert.deepEqual(await s.collectUntil((e) => e.ev === 'state', SCAN_MS),
          [log(`connected UFO-TW (${TOY})`), UP]);
        assert.equal(JSON.parse(await peer.cmd('rssi', TOY)), null, 'the strengths were forgotten');
      });
    });
  }

  test('a disconnect during the scan ends the connect: it never comes up, and the next one does', async () => {
    await withPeer(async (s, peer) => {
      s.send({ cmd: 'connect' });
      await peer.scanStarted();
      await peer.addDevice(TOY, '--name', 'UFO-TW', '--rssi', '-50', '--toy');
      s.send({ cmd: 'disconnect' });
      assert.deepEqual(await s.collectUntil((e) => e.ev === 'state', 5000),
        [log('connect cancelled by disconnect'), NEVER]);
      // The discovery was stopped, not left to run out.
      const mockLog = path.join(peer.dir, 'mock.log');
      await until(async () => /StopDiscovery$/m.test(await readFile(mockLog, 'utf8')));
      // Past the end of the scan it ended: nothing more.
      assert.deepEqual(await s.collectFor(13000), []);
      assert.deepEqual(JSON.parse(await peer.cmd('calls', TOY)), []);

      // The next connect scans anew (the service would refuse a second
      // discovery while one runs) and connects.
      s.send({ cmd: 'connect' });
      await peer.scanStarted({ nth: 2 });
      await peer.cmd('set-rssi', TOY, '-45');
      assert.deepEqual(await s.collectUntil((e) => e.ev === 'state', SCAN_MS),
        [log(`connected UFO-TW (${TOY})`), UP]);
    });
  });

  test('disconnect and connect back to back during the scan: cancelled, a fresh scan, then connected', async () => {
    await withPeer(async (s, peer) => {
      s.send({ cmd: 'connect' });
      await peer.scanStarted();
      await peer.addDevice(TOY, '--name', 'UFO-TW', '--rssi', '-50', '--toy');
      s.send({ cmd: 'disconnect' });
      s.send({ cmd: 'connect' });
      assert.deepEqual(await s.collectUntil((e) => e.ev === 'state', 5000),
        [log('connect cancelled by disconnect'), NEVER]);
      // The ended discovery was stopped before the connect's own began.
      await peer.scanStarted({ nth: 2 });
      const text = await readFile(path.join(peer.dir, 'mock.log'), 'utf8');
      assert.deepEqual(text.match(/ (Start|Stop)Discovery$/gm),
        [' StartDiscovery', ' StopDiscovery', ' StartDiscovery']);
      await peer.cmd('set-rssi', TOY, '-45');
      assert.deepEqual(await s.collectUntil((e) => e.ev === 'state', SCAN_MS),
        [log(`connected UFO-TW (${TOY})`), UP]);
    });
  });

  test('commands sent while a disconnect stops the toy never reach it: its zeros, Disconnect, then nothing', async () => {
    await withPeer(async (s, peer) => {
      assert.deepEqual(await connectToy(s, peer), [log(`connected UFO-TW (${TOY})`), UP]);
      s.send({ cmd: 'set', left: 40, right: 40 });
      await waitWrites(peer, (w) => w.some((x) => x.data[1] === 40));
      s.send({ cmd: 'disconnect' });
      await sleep(40);
      s.send({ cmd: 'preview', pattern: 'constant', seconds: 5 });
      s.send({ cmd: 'set', left: 60, right: 60 });
      await sleep(60);
      s.send({ cmd: 'play_effect', min: 90, max: 90, seconds: 5 });
      s.send({ cmd: 'stop' });
      s.send({ cmd: 'preview_effect', min: 90, max: 90 });
      let states = 0;
      const got = await s.collectUntil((e) => e.ev === 'state' && ++states === 2, 5000);
      assert.deepEqual(got.filter((e) => e.ev !== 'tick'), [log('disconnected'), DOWN, DOWN]);
      // Long enough for any of them to have written, had the link taken it.
      await sleep(1000);

      const text = await readFile(path.join(peer.dir, 'mock.log'), 'utf8');
      const seen = [...text.matchAll(/^\d+\.\d+ (WriteValue \[[\d, ]*\]|Disconnect)/gm)].map((m) => m[1]);
      const from = seen.lastIndexOf('WriteValue [5, 40, 40]');
      assert.deepEqual(seen.slice(from + 1),
        [...Array(3).fill('WriteValue [5, 0, 0]'), 'Disconnect'], 'the stop, the close, and nothing after');
    });
  });

  test('a disconnect while the toy is answering the connect leaves no link behind', async () => {
    await withPeer(async (s, peer) => {
      s.send({ cmd: 'connect' });
      await peer.scanStarted();
      await peer.addDevice(TOY, '--name', 'UFO-TW', '--rssi', '-50', '--toy', '--resolve-delay', '3');
      await until(async () => JSON.parse(await peer.cmd('calls', TOY)).includes('Connect'), SCAN_MS);
      s.send({ cmd: 'disconnect' });
      assert.deepEqual(await s.collectUntil((e) => e.ev === 'state', 5000),
        [log('connect cancelled by disconnect'), NEVER]);
      await until(async () => JSON.parse(await peer.cmd('calls', TOY)).includes('Disconnect'));
      // Past the moment the services would have been resolved.
      assert.deepEqual(await s.collectFor(4000), []);
      assert.equal(JSON.parse(await peer.cmd('connected', TOY)), false);
    });
  });

  test('300 disconnects are answered within about one stop burst, and a connect after them stays up', async () => {
    await withPeer(async (s, peer) => {
      assert.deepEqual(await connectToy(s, peer), [log(`connected UFO-TW (${TOY})`), UP]);
      s.send({ cmd: 'preview', pattern: 'constant', seconds: 60 });
      await waitWrites(peer, (w) => w.some((x) => x.data[1] > 0));
      const sent = performance.now();
      for (let i = 0; i < 300; i++) s.send({ cmd: 'disconnect' });
      let states = 0;
      const got = await s.collectUntil((e) => e.ev === 'state' && ++states === 301, 20000);
      const answered = performance.now() - sent;
      assert.deepEqual(got, [log('disconnected'), ...Array(301).fill(DOWN)]);
      // One after another they took about a minute.
      assert.ok(answered < 5000, `answered after ${Math.round(answered)} ms`);
      assert.deepEqual(JSON.parse(await peer.cmd('calls', TOY)), ['Connect', 'Disconnect']);

      s.send({ cmd: 'connect' });
      await peer.scanStarted({ nth: 2 });
      await peer.cmd('set-rssi', TOY, '-45');
      assert.deepEqual(await s.collectUntil((e) => e.ev === 'state', SCAN_MS),
        [log(`connected UFO-TW (${TOY})`), UP]);
      s.send({ cmd: 'set', left: 30, right: 30 });
      await waitWrites(peer, (w) => w.length > 0 && w.at(-1).data.join() === '5,30,30');
      // No disconnect of the flood is left over to close the new link.
      assert.deepEqual(await s.collectFor(1000), []);
      assert.deepEqual(JSON.parse(await peer.cmd('calls', TOY)),
        ['Connect', 'Disconnect', 'Connect']);
    });
  });

  test('no toy in range: the not-found error, escaped, and the state', async () => {
    await withPeer(async (s, peer) => {
      s.send({ cmd: 'connect' });
      await peer.scanStarted();
      await peer.addDevice('AA:BB:CC:DD:EE:09', '--name', 'Headphones', '--rssi', '-30');
      const got = await s.collectUntil((e) => e.ev === 'state', SCAN_MS);
      assert.deepEqual(got, [{ ev: 'error', msg: NOT_FOUND }, NEVER]);
      assert.ok(s.lines.includes(`{"ev": "error", "msg": "${NOT_FOUND_ESCAPED}"}`), s.lines.join('\n'));
      assert.deepEqual(await s.collectFor(300), []);
    });
  });

  test('a toy without the characteristic: connect failed, state', async () => {
    await withPeer(async (s, peer) => {
      const got = await connectToy(s, peer, '--without-tx');
      assert.equal(got.length, 2, JSON.stringify(got));
      assert.equal(got[0].ev, 'error');
      assert.match(got[0].msg, /^connect failed: .*40ee2222-63ec-4b7f-8ce7-712efd55b90e/);
      assert.deepEqual(got[1], NEVER);
      // The next connect is free to scan again.
      s.send({ cmd: 'connect' });
      assert.deepEqual(await s.collectFor(300), []);
    });
  });

  test('no system bus at all: scan failed, state', async () => {
    await withPeer(async (s) => {
      s.send({ cmd: 'connect' });
      const got = await s.collectUntil((e) => e.ev === 'state', 10000);
      assert.equal(got.length, 2, JSON.stringify(got));
      assert.equal(got[0].ev, 'error');
      assert.match(got[0].msg, /^scan failed: .+/);
      assert.deepEqual(got[1], NEVER);
    }, { bus: 'unix:path=/nonexistent/toy-link-test/bus_socket' });
  });
});
