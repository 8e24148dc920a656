// The command loop as the host sees it: the answers and every error text of
// the loop itself, through the real process and its pipes.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverPool } from './lib/harness.mjs';

const server = serverPool(after);

const error = (msg) => ({ ev: 'error', msg });

// Sends each line and takes the events it caused, using a ping as the
// barrier: the loop handles lines strictly in order on one thread.
async function answers(s, line, end = '\n') {
  s.send(line, end);
  return s.sync();
}

test('ready is the first line, byte for byte, and ping gives pong', async () => {
  const s = await server();
  s.send({ cmd: 'ping' });
  assert.deepEqual(await s.next(), { ev: 'pong' });
  assert.ok(s.stdoutBytes().toString('latin1').startsWith('{"ev": "ready"}\n{"ev": "pong"}\n'));
});

test('lines that are not JSON: "bad json: " and the first 80 characters', async () => {
  const s = await server();
  const long = 'x'.repeat(100);
  const accented = '\u00e9'.repeat(50) + '\u20ac'.repeat(50);  // 2- and 3-byte characters
  const cases = [
    ['{"cmd": "ping"} x', 'bad json: {"cmd": "ping"} x'],
    ['{"cmd": "ping"', 'bad json: {"cmd": "ping"'],
    ['not json', 'bad json: not json'],
    ["{'cmd': 'ping'}", "bad json: {'cmd': 'ping'}"],
    [long, 'bad json: ' + 'x'.repeat(80)],
    [accented, 'bad json: ' + '\u00e9'.repeat(50) + '\u20ac'.repeat(30)],
    // white space is cleaned before the cut
    ['   ' + long + '\t ', 'bad json: ' + 'x'.repeat(80)],
    // a U+FEFF after white space stays in the line
    [' \ufeff{"cmd": "ping"}', 'bad json: \ufeff{"cmd": "ping"}'],
    ['\u{1F600}{', 'bad json: \u{1F600}{'],
  ];
  for (const [line, msg] of cases) {
    assert.deepEqual(await answers(s, line), [error(msg)], line);
  }
  // The U+FEFF and the characters beyond U+FFFF are written as lower-case
  // \u escapes (a surrogate pair for the emoji), and the output stays ASCII.
  const text = s.stdoutBytes().toString('latin1');
  assert.ok(text.includes('"msg": "bad json: \\ufeff{\\"cmd\\": \\"ping\\"}"'));
  assert.ok(text.includes('\\ud83d\\ude00'));
  assert.ok(text.includes('\\u00e9\\u00e9'));
});

test('a value that is not an object: "command must be a JSON object"', async () => {
  const s = await server();
  for (const line of ['[]', '[{"cmd": "ping"}]', '"ping"', '5', '1.5', 'true', 'false', 'null', 'NaN', '-Infinity']) {
    assert.deepEqual(await answers(s, line), [error('command must be a JSON object')], line);
  }
});

test('unknown cmd: the text form of the value', async () => {
  const s = await server();
  const cases = [
    ['{}', 'unknown cmd: None'],
    ['{"cmd": null}', 'unknown cmd: None'],
    ['{"cmd": "PING"}', 'unknown cmd: PING'],
    ['{"cmd": " ping"}', 'unknown cmd:  ping'],
    ['{"cmd": ""}', 'unknown cmd: '],
    ['{"cmd": true}', 'unknown cmd: True'],
    ['{"cmd": false}', 'unknown cmd: False'],
    ['{"cmd": 5}', 'unknown cmd: 5'],
    ['{"cmd": -12345678901234567890123}', 'unknown cmd: -12345678901234567890123'],
    ['{"cmd": 1.0}', 'unknown cmd: 1.0'],
    ['{"cmd": -0.0}', 'unknown cmd: -0.0'],
    ['{"cmd": 1e16}', 'unknown cmd: 1e+16'],
    ['{"cmd": 0.00001}', 'unknown cmd: 1e-05'],
    ['{"cmd": NaN}', 'unknown cmd: nan'],
    ['{"cmd": -Infinity}', 'unknown cmd: -inf'],
    ['{"cmd": ["ping", 1, null]}', "unknown cmd: ['ping', 1, None]"],
    ['{"cmd": {"a": [true, {}]}}', "unknown cmd: {'a': [True, {}]}"],
    ['{"cmd": "caf\\u00e9"}', 'unknown cmd: caf\u00e9'],
    ['{"command": "ping"}', 'unknown cmd: None'],
  ];
  for (const [line, msg] of cases) {
    assert.deepEqual(await answers(s, line), [error(msg)], line);
  }
});

test("command 'set' invalid: a conversion error, and the loop goes on", async () => {
  const s = await server();
  for (const line of [
    '{"cmd": "set", "left": "x"}',
    '{"cmd": "set", "right": "1.5"}',
    '{"cmd": "set", "left": null}',
    '{"cmd": "set", "left": [40]}',
    '{"cmd": "set", "left": NaN}',
    '{"cmd": "set", "left": Infinity}',
  ]) {
    const got = await answers(s, line);
    assert.equal(got.length, 1, line);
    assert.equal(got[0].ev, 'error');
    assert.match(got[0].msg, /^command 'set' invalid: ./, line);
  }
  // Good "set" lines are silent: commands are never acknowledged.
  for (const line of [
    '{"cmd": "set", "left": 40, "right": 40}',
    '{"cmd": "set", "left": "40", "right": 40.9, "left_ccw": "false", "right_ccw": 1}',
    '{"cmd": "set", "left": 150, "right": -5}',
    '{"cmd": "set"}',
  ]) {
    assert.deepEqual(await answers(s, line), [], line);
  }
});

test('the last value of a repeated key counts', async () => {
  const s = await server();
  s.send('{"cmd": "stop", "cmd": "ping"}');
  assert.deepEqual(await s.next(), { ev: 'pong' });
  assert.deepEqual(await answers(s, '{"cmd": "ping", "cmd": "nope"}'), [error('unknown cmd: nope')]);
});

test('NaN and Infinity parse as values, and extra keys are ignored', async () => {
  const s = await server();
  s.send('{"cmd": "ping", "x": NaN, "y": -Infinity, "z": [1, {"q": null}]}');
  assert.deepEqual(await s.next(), { ev: 'pong' });
});

test('empty, white-space and U+FEFF-only lines give no event', async () => {
  const s = await server();
  for (const line of ['', '   ', '\t\v\f', '\u00a0\u3000\u2028\u0085', '\ufeff', '\ufeff\ufeff\ufeff', '\u001c\u001f']) {
    assert.deepEqual(await answers(s, line), [], JSON.stringify(line));
  }
  // U+FEFFs at the start are removed, then white space.
  s.send('\ufeff\ufeff{"cmd": "ping"}', '\r\n');
  assert.deepEqual(await s.next(), { ev: 'pong' });
  s.send('\ufeff \u3000{"cmd": "ping"}\u00a0 ');
  assert.deepEqual(await s.next(), { ev: 'pong' });
});

test('bytes that are not UTF-8 become U+FFFD', async () => {
  const s = await server();
  s.write(Buffer.from([0x7b, 0xff, 0xc3, 0x0a]));  // "{", a stray byte, a cut sequence, LF
  assert.deepEqual(await s.next(), error('bad json: {\ufffd\ufffd'));
  s.write(Buffer.from('{"cmd": "\xff"}\n', 'latin1'));
  assert.deepEqual(await s.next(), error('unknown cmd: \ufffd'));
});

test('every output line is pure ASCII and ends with LF', async () => {
  const s = await server();
  await answers(s, '{"cmd": "\u00e9\u{1F600}\\u0001\\u007f\\"\\\\/"}');
  await answers(s, '{"cmd": "connect"}');
  s.end();
  await s.exit();
  const bytes = s.stdoutBytes();
  assert.ok(bytes.every((b) => b < 0x80), 'non-ASCII byte in the output');
  assert.ok(!bytes.includes(0x0d), 'CR in the output');
  assert.equal(bytes.at(-1), 0x0a);
  const text = bytes.toString('latin1');
  assert.ok(text.includes('"msg": "unknown cmd: \\u00e9\\ud83d\\ude00\\u0001\\u007f\\"\\\\/"'), text);
  for (const line of text.split('\n').slice(0, -1)) JSON.parse(line);
});

test('the commands that hand work to the worker are accepted without an answer', async () => {
  const s = await server();
  for (const cmd of ['stop', 'disconnect']) {
    s.send({ cmd });
  }
  // A disconnect reports the link state (down) from the worker.
  const got = await s.collectUntil((e) => e.ev === 'state');
  assert.deepEqual(got.at(-1), { ev: 'state', connected: false, address: null, name: null });
});
