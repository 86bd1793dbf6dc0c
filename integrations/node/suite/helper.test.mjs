// The helper's own promises: what it sets up, the files it writes, what it reads back and what
// it leaves behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, isAbsolute, join } from 'node:path';
import { programPath, stubVop } from 'stub-vop';
import { runNode } from './support.mjs';

const kIgnoresSigterm =
  "process.on('SIGTERM', () => {}); setInterval(() => {}, 1000); console.log('ready');";
const kCommands = ['bind', 'seed', 'listen', 'poll', 'list', 'send', 'follow', 'digest', 'after'];

test('a test gets a handshake directory with the log on, and vop first on PATH', async (t) => {
  const before = { ...process.env };
  const vop = await stubVop(t);
  assert.deepEqual(readdirSync(vop.dir), ['calls.jsonl']);
  assert.equal(readFileSync(join(vop.dir, 'calls.jsonl'), 'utf8'), '');
  assert.ok(isAbsolute(vop.program));
  assert.equal(vop.program, programPath());
  const name = process.platform === 'win32' ? 'vop.exe' : 'vop';
  assert.deepEqual(readdirSync(vop.binDir), [name]);
  assert.deepEqual(
    readFileSync(join(vop.binDir, name)),
    readFileSync(vop.program),
    `${name} is the program`,
  );
  assert.equal(vop.env.STUB_VOP_DIR, vop.dir);
  assert.ok(vop.env.PATH.startsWith(vop.binDir + delimiter));
  assert.deepEqual({ ...process.env }, before, "the test's own environment is left alone");
  const other = await stubVop(t);
  assert.notEqual(other.dir, vop.dir);
});

test('everything is removed and every program it started is ended after the test', async (t) => {
  let vop;
  let listen;
  let send;
  let stubborn;
  await t.test('a test that leaves programs running', async (t) => {
    vop = await stubVop(t);
    listen = vop.spawn('vop', ['api', '--adapter', 'mobile', 'listen'], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    assert.equal((await once(listen.stdout, 'data')).toString(), 'READY:stub\n');
    // Waits for an input that never ends.
    send = vop.spawn('vop', ['send', 'x']);
    stubborn = vop.spawn(process.execPath, ['-e', kIgnoresSigterm], { stdio: ['ignore', 'pipe'] });
    await once(stubborn.stdout, 'data');
    vop.arm();
    vop.fault('seed');
  });
  assert.equal(existsSync(vop.dir), false);
  assert.equal(existsSync(vop.binDir), false);
  assert.equal(listen.signalCode, 'SIGTERM');
  assert.equal(send.signalCode, 'SIGTERM');
  assert.equal(stubborn.signalCode, 'SIGKILL', 'killed when it ignored SIGTERM');
});

test('a fault is one file of the format the program reads, written whole', async (t) => {
  const vop = await stubVop(t);
  const cases = [
    ['seed', {}, 'status 1\n'],
    [
      'send',
      { status: 0, stdout: ['{"turns":', ''], stderr: 'warning: x' },
      'status 0\nstdout {"turns":\nstdout \nstderr warning: x\n',
    ],
    ['poll', { delayMs: 250, hang: true, once: true }, 'status 1\ndelay 250\nhang\nonce\n'],
    [
      'after',
      { status: 255, delayMs: 86_400_000, stdout: ' two  spaces\té ', stderr: [] },
      'status 255\ndelay 86400000\nstdout  two  spaces\té \n',
    ],
    ['list', { delayMs: 0, hang: false, once: false }, 'status 1\ndelay 0\n'],
    // One answer, its lines in the order given across both streams, its waits among them.
    [
      'list',
      { lines: [{ stdout: 'a' }, { delayMs: 5 }, { stderr: 'b' }, { stdout: '' }], reply: true },
      'status 0\nstdout a\ndelay 5\nstderr b\nstdout \nreply\n',
    ],
    ['list', { delayMs: 300, reply: true, status: 3 }, 'status 3\ndelay 300\nreply\n'],
    ['seed', { signal: 'SIGSEGV' }, 'status 1\nsignal SEGV\n'],
    // Answers in turn, each as it was given; the fault's scope on top and at the end.
    [
      'digest',
      {
        when: { 3: 'star-2', 1: 'endpoint', 4: '' },
        answers: [
          { status: 1, lines: [{ stderr: 'vop: gateway unreachable' }], times: 2 },
          { signal: 'KILL' },
          { reply: true, hang: true },
          { status: 0, lines: [{ stdout: '{}' }] },
        ],
        once: true,
      },
      'when 1 endpoint\nwhen 3 star-2\nwhen 4 \n' +
        'status 1\ntimes 2\nstderr vop: gateway unreachable\n' +
        'then\nsignal KILL\nthen\nreply\nhang\nthen\nstatus 0\nstdout {}\nonce\n',
    ],
  ];
  for (const [command, options, expected] of cases) {
    vop.fault(command, options);
    assert.equal(readFileSync(join(vop.dir, `fault-${command}`), 'utf8'), expected, command);
  }
  vop.fault('seed', { status: 7 });
  assert.equal(readFileSync(join(vop.dir, 'fault-seed'), 'utf8'), 'status 7\n', 'replaced');
  for (const command of kCommands) vop.fault(command);
  assert.deepEqual(
    readdirSync(vop.dir).sort(),
    ['calls.jsonl', ...kCommands.map((command) => `fault-${command}`)].sort(),
    'one file for each command, and no temporary one left',
  );
  for (const command of kCommands) vop.clearFault(command);
  vop.clearFault('seed'); // already gone
  assert.deepEqual(readdirSync(vop.dir), ['calls.jsonl']);
});

test('a wrong fault throws in the test and writes nothing', async (t) => {
  const vop = await stubVop(t);
  vop.fault('seed', { status: 5 });
  const cases = [
    [
      'seeds',
      {},
      /no command "seeds"; the commands are bind, seed, listen, poll, list, send, follow, digest, after/,
    ],
    ['Seed', {}, /no command "Seed"/],
    ['', {}, /no command ""/],
    ['seed', { status: 256 }, /status must be a whole number from 0 to 255, not 256/],
    ['seed', { status: -1 }, /status must be/],
    ['seed', { status: 1.5 }, /status must be/],
    ['seed', { status: '1' }, /status must be/],
    ['seed', { delayMs: 86_400_001 }, /delayMs must be a whole number from 0 to 86400000/],
    ['seed', { delayMs: -1 }, /delayMs must be/],
    ['seed', { stdout: 'two\nlines' }, /stdout text cannot hold a line break/],
    ['seed', { stderr: ['fine', 'carriage\r'] }, /stderr text cannot hold a line break/],
    ['seed', { stdout: [1] }, /stdout must be a string or an array of strings/],
    ['seed', { delay: 5 }, /fault has no option delay/],
    ['seed', { answers: [] }, /answers must be an array of one answer or more/],
    ['seed', { answers: [{ status: 1 }, {}] }, /answer 2 is empty: give it a status, lines/],
    ['seed', { answers: [{ reply: false, hang: false, lines: [] }] }, /answer 1 is empty/],
    ['seed', { answers: [{ status: 1 }], status: 2 }, /answers or the options of one answer/],
    ['seed', { answers: [{ stderr: 'x' }] }, /answer 1 has no option stderr: .* lines: \[/],
    ['seed', { answers: [{ status: 256 }] }, /answer 1 status must be a whole number from 0/],
    ['seed', { answers: [{ reply: true, times: 0 }] }, /answer 1 times must be .* 1 to 1000000/],
    ['seed', { reply: true, times: 1_000_001 }, /times must be a whole number from 1 to 1000000/],
    ['seed', { signal: 'WINCH' }, /signal "WINCH" is not one of HUP INT QUIT .* TERM/],
    ['seed', { signal: 'SIGKILL', hang: true }, /cannot both hang and end by a signal/],
    ['seed', { reply: 'yes' }, /reply must be true or false/],
    ['seed', { lines: [{ stdout: 'a', stderr: 'b' }] }, /line 1 must be one of \{ stdout/],
    ['seed', { lines: [{ delayMs: 86_400_001 }] }, /line 1 delayMs must be a whole number/],
    ['seed', { lines: [{ stderr: 'a\nb' }] }, /line 1 stderr text cannot hold a line break/],
    ['seed', { lines: [], stdout: 'x' }, /lines, or stdout, stderr and delayMs, not both/],
    ['seed', { when: { 0: 'x' } }, /when word must be a whole number from 1 to 1000000, not 0/],
    ['seed', { when: { 1_000_001: 'x' } }, /when word must be/],
    ['seed', { when: { first: 'x' } }, /when's keys are word numbers, not "first"/],
    ['seed', { when: { 1: 'a\rb' } }, /when 1 text cannot hold a line break/],
    ['seed', { when: ['x'] }, /when must be an object/],
    ['seed', { once: 'yes' }, /once must be true or false/],
  ];
  for (const [command, options, message] of cases) {
    const row = `${command} ${JSON.stringify(options)}`;
    assert.throws(() => vop.fault(command, options), message, row);
  }
  assert.throws(() => vop.clearFault('nope'), /no command "nope"/);
  assert.deepEqual(readdirSync(vop.dir).sort(), ['calls.jsonl', 'fault-seed']);
  assert.equal(readFileSync(join(vop.dir, 'fault-seed'), 'utf8'), 'status 5\n');
});

test('calls() gives the records in order and skips a damaged line with a warning', async (t) => {
  const vop = await stubVop(t);
  assert.deepEqual(vop.calls(), []);
  const log = join(vop.dir, 'calls.jsonl');
  writeFileSync(
    log,
    [
      '{"args":["api","--adapter","mobile","seed"]}',
      '{"args":["send","hi"],"stdin":"x\\n","stdin_bytes":2}',
      '{"args":["po',
      '{"args":["send","b"],"fault":"fault-send","stdin_base64":"/w==","stdin_bytes":1}',
      '{"args":',
    ].join('\n'),
  );
  const warnings = [];
  const collect = (warning) => warnings.push(warning);
  process.on('warning', collect);
  t.after(() => process.off('warning', collect));
  assert.deepEqual(vop.calls(), [
    { args: ['api', '--adapter', 'mobile', 'seed'] },
    { args: ['send', 'hi'], stdin: 'x\n', stdin_bytes: 2 },
    { args: ['send', 'b'], fault: 'fault-send', stdin_base64: '/w==', stdin_bytes: 1 },
  ]);
  await new Promise((next) => setImmediate(next));
  assert.deepEqual(
    warnings.map((warning) => [warning.code, warning.message]),
    [
      ['STUB_VOP_DAMAGED_CALL', `${log}:3: damaged line skipped`],
      ['STUB_VOP_DAMAGED_CALL', `${log}:5: damaged line skipped`],
    ],
  );
});

test('the program writes what calls() reads', async (t) => {
  const vop = await stubVop(t);
  vop.expectRefusals();
  await vop.run(['api', '--adapter', 'mobile', 'bind', 'dev "1"']);
  await vop.run(['no', 'such', 'command']);
  assert.deepEqual(vop.calls(), [
    { args: ['api', '--adapter', 'mobile', 'bind', 'dev "1"'] },
    { args: ['no', 'such', 'command'], refused: true },
  ]);
});

test('close() ends what runs, removes everything, and rejects naming refused runs', async () => {
  const vop = await stubVop();
  const listen = vop.spawn('vop', ['api', '--adapter', 'mobile', 'listen'], { stdio: 'ignore' });
  await vop.run(['frobnicate']);
  await vop.run(['api', '--adapter', 'mobile', 'seed']);
  await vop.run(['endpoint', 'list']);
  const message =
    'stub-vop: vop refused 2 runs: ["frobnicate"], ["endpoint","list"]; ' +
    'a test that expects refusals calls expectRefusals()';
  await assert.rejects(vop.close(), { message });
  assert.equal(existsSync(vop.dir), false, 'removed all the same');
  assert.equal(listen.signalCode, 'SIGTERM');
  await assert.rejects(vop[Symbol.asyncDispose](), { message }, 'the same end, once');

  const expecting = await stubVop();
  expecting.expectRefusals();
  await expecting.run(['frobnicate']);
  await expecting.close();
});

test('under node:test a refused run fails the test that made it', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'stub-vop-fixture-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const fixture = join(dir, 'refusals.mjs');
  writeFileSync(
    fixture,
    `import { test } from 'node:test';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { stubVop } from ${JSON.stringify(import.meta.resolve('stub-vop'))};

test('refused', async (t) => {
  const vop = await stubVop(t);
  await vop.run(['frobnicate', 'now']);
});

test('expected', async (t) => {
  const vop = await stubVop(t);
  vop.expectRefusals();
  await vop.run(['frobnicate']);
});

test('wrong fault file', async (t) => {
  const vop = await stubVop(t);
  writeFileSync(join(vop.dir, 'fault-seed'), 'status 256\\n');
  await vop.run(['api', '--adapter', 'mobile', 'seed']);
});
`,
  );
  const { status, stdout: output } = await runNode(['--test-reporter=tap', fixture]);
  assert.equal(status, 1, output);
  assert.match(output, /^not ok 1 - refused$/m);
  assert.match(output, /vop refused a run: \["frobnicate","now"\]; a test that expects refusals/);
  assert.match(output, /^ok 2 - expected$/m);
  assert.match(output, /^not ok 3 - wrong fault file$/m);
  assert.match(output, /vop refused a run: \["api","--adapter","mobile","seed"\]/);
});
