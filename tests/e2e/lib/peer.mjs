// Drives a BlueZ-shaped peer on a private system bus
// (tests/support/bluez_peer.py) for suites that run the real binary and its
// BlueZ backend against it. TOY_SOURCE_DIR names the source tree.
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { start } from './harness.mjs';

const run = promisify(execFile);
const SOURCE_DIR = process.env.TOY_SOURCE_DIR;
if (!SOURCE_DIR) throw new Error('TOY_SOURCE_DIR must name the source tree');
const PEER_SCRIPT = path.join(SOURCE_DIR, 'tests/support/bluez_peer.py');
// Debian's own interpreter: it has the dbus module and python3-dbusmock.
const PYTHON = '/usr/bin/python3';

// Long enough for the 12 s scan plus the connect, with room to spare.
export const SCAN_MS = 30000;
export const TOY = 'AA:BB:CC:DD:EE:01';
export const ZERO_WRITE = { data: [5, 0, 0], options: { type: 'command' } };

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const state = (connected, address = null, name = null) => ({ ev: 'state', connected, address, name });
export const log = (msg) => ({ ev: 'log', msg });
export const UP = state(true, TOY, 'UFO-TW');
export const DOWN = state(false, TOY, 'UFO-TW');
export const NEVER = state(false);

// One peer: its own bus and mock org.bluez with a powered adapter. Ended
// with this process by its supervisor should a test fail to stop it.
export class Peer {
  static async start(...flags) {
    const { stdout } = await run(PYTHON, [PEER_SCRIPT, 'start', '--owner', String(process.pid), ...flags]);
    const report = JSON.parse(stdout);
    const peer = new Peer();
    peer.dir = report.dir;
    peer.address = report.address;
    return peer;
  }

  async cmd(name, ...args) {
    const { stdout } = await run(PYTHON, [PEER_SCRIPT, name, this.dir, ...args]);
    return stdout;
  }

  addDevice(address, ...flags) {
    return this.cmd('add-device', '--address', address, ...flags);
  }

  async writes(address) {
    return JSON.parse(await this.cmd('writes', address));
  }

  // Every WriteValue call as the mock's log has it: its wall-clock time in
  // ms (finer than the whole seconds of `writes`) and its bytes.
  async loggedWrites() {
    const text = await readFile(path.join(this.dir, 'mock.log'), 'utf8');
    return [...text.matchAll(/^(\d+\.\d+) WriteValue \[([\d, ]*)\]/gm)].map((m) => ({
      at: Number(m[1]) * 1000,
      data: m[2].split(',').map(Number),
    }));
  }

  // Waits until the server's scan (the nth of this peer) has started:
  // devices that show up only from then on are what a real scan reports.
  async scanStarted({ nth = 1, timeoutMs = 10000 } = {}) {
    const deadline = performance.now() + timeoutMs;
    for (;;) {
      const text = await readFile(path.join(this.dir, 'mock.log'), 'utf8').catch(() => '');
      if ((text.match(/ StartDiscovery$/gm) ?? []).length >= nth) return;
      if (performance.now() > deadline) throw new Error('the scan never started');
      await sleep(50);
    }
  }

  stop() {
    return run(PYTHON, [PEER_SCRIPT, 'stop', this.dir]).catch(() => {});
  }
}

// Runs fn with a fresh peer and a server on its bus, then ends both.
export async function withPeer(fn, { flags = [], bus } = {}) {
  const peer = bus ? null : await Peer.start(...flags);
  const env = { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: bus ?? peer.address };
  const server = await start({ env });
  try {
    await fn(server, peer);
  } finally {
    server.end();
    await server.exit().catch(() => server.kill());
    await peer?.stop();
  }
}

// Sends connect, adds the toy once the scan runs, and takes the events up to
// the connect's "state".
export async function connectToy(s, peer, ...deviceFlags) {
  s.send({ cmd: 'connect' });
  await peer.scanStarted();
  await peer.addDevice(TOY, '--name', 'UFO-TW', '--rssi', '-50', '--toy', ...deviceFlags);
  return s.collectUntil((e) => e.ev === 'state', SCAN_MS);
}

export async function waitWrites(peer, pred, timeoutMs = 5000) {
  const deadline = performance.now() + timeoutMs;
  for (;;) {
    const writes = await peer.writes(TOY);
    if (pred(writes)) return writes;
    if (performance.now() > deadline) throw new Error(`writes never matched: ${JSON.stringify(writes)}`);
    await sleep(100);
  }
}
