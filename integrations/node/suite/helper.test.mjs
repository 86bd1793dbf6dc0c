// The helper's own promises: what it sets up, the files it writes, what it reads back and what
// it leaves behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { execFile, spawn as spawnChild } from 'node:child_process';
import {
  appendFileSync,
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  realpathSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { delimiter, dirname, isAbsolute, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { programPath, skipIfMissing, stubVop } from 'stub-vop';
import { packageDir, runNode } from './support.mjs';

const kIgnoresSigterm =
  "process.on('SIGTERM', () => {}); setInterval(() => {}, 1000); console.log('ready');";
const kCommands = ['bind', 'seed', 'listen', 'poll', 'list', 'send', 'follow', 'digest', 'after'];

test('a test gets a handshake directory with the log on, and vop first on PATH', async (t) => {
  const before = { ...process.env };
  const vop = await stubVop(t);
  assert.deepEqual(readdirSync(vop.dir).sort(), ['calls.jsonl', 'wait-limit']);
  assert.equal(readFileSync(join(vop.dir, 'calls.jsonl'), 'utf8'), '');
  // No run waits past 10 minutes, unless the test says otherwise.
  assert.equal(readFileSync(join(vop.dir, 'wait-limit'), 'utf8'), '600000\n');
  const bounded = await stubVop(t, { waitLimitMs: 1000 });
  assert.equal(readFileSync(join(bounded.dir, 'wait-limit'), 'utf8'), '1000\n');
  const unbounded = await stubVop(t, { waitLimitMs: 'none' });
  assert.deepEqual(readdirSync(unbounded.dir), ['calls.jsonl']);
  await assert.rejects(stubVop(t, { waitLimitMs: '1000' }), /waitLimitMs \(or 'none'\) must be/);
  await assert.rejects(stubVop(t, { waitLimit: 1000 }), /stubVop options has no option waitLimit/);
  assert.equal(vop.companion, join(dirname(vop.program), 'stub-vop-check'));
  assert.ok(isAbsolute(vop.program));
  assert.equal(vop.program, programPath());
  const name = process.platform === 'win32' ? 'vop.exe' : 'vop';
  assert.deepEqual(readdirSync(vop.binDir).sort(), ['stub-vop.dir', name].sort());
  assert.equal(readFileSync(join(vop.binDir, 'stub-vop.dir'), 'utf8'), `${vop.dir}\n`);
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
    vop.fault('seed', { allowUnused: true });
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
    // Text without a line feed and bytes in base64, among the lines; what a termination does.
    [
      'list',
      {
        lines: [{ stdoutText: 'a b' }, { stderrBytes: Buffer.from([0, 0xff, 0x0a]) }],
        hang: true,
        onTerm: { status: 0, lines: [{ stderr: 'bye' }, { stdout: '' }] },
      },
      'status 1\non-term status 0\non-term stderr bye\non-term stdout \n' +
        'stdout-text a b\nstderr-bytes AP8K\nhang\n',
    ],
    ['listen', { answers: [{ reply: true, onTerm: 'ignore' }] }, 'on-term ignore\nreply\n'],
    // The conditions, then the answers; cases each start with its own line.
    [
      'send',
      { whenGlob: { 2: 'm-*' }, words: 2, inputContains: ['x', ''], status: 3 },
      'when-glob 2 m-*\nwords 2\ninput-contains x\ninput-contains \nstatus 3\n',
    ],
    [
      'digest',
      {
        cases: [
          { when: { 3: 'star-2' }, whenGlob: { 1: 'end*' }, answers: [{ status: 1 }], once: true },
          { reply: true, stdout: 'x' },
        ],
      },
      'case\nwhen 3 star-2\nwhen-glob 1 end*\nstatus 1\nonce\ncase\nstatus 0\nstdout x\nreply\n',
    ],
  ];
  // Written to be read here, not used: allowUnused is the helper's, never in the file.
  for (const [command, options, expected] of cases) {
    vop.fault(command, { ...options, allowUnused: true });
    assert.equal(readFileSync(join(vop.dir, `fault-${command}`), 'utf8'), expected, command);
  }
  vop.fault('seed', { status: 7, allowUnused: true });
  assert.equal(readFileSync(join(vop.dir, 'fault-seed'), 'utf8'), 'status 7\n', 'replaced');
  for (const command of kCommands) vop.fault(command, { allowUnused: true });
  // The companion keeps what it was shown in .stub-vop/.
  const files = () => readdirSync(vop.dir).filter((name) => name !== '.stub-vop').sort();
  assert.deepEqual(
    files(),
    ['calls.jsonl', 'wait-limit', ...kCommands.map((command) => `fault-${command}`)].sort(),
    'one file for each command, and no temporary one left',
  );
  for (const command of kCommands) vop.clearFault(command);
  vop.clearFault('seed'); // already gone
  assert.deepEqual(files(), ['calls.jsonl', 'wait-limit']);
});

test('a wrong fault throws in the test, with the run\'s own message for what a run refuses', async (t) => {
  const vop = await stubVop(t);
  const file = join(vop.dir, 'fault-seed');
  vop.fault('seed', { status: 5, allowUnused: true });
  // What cannot be written as a fault file at all: thrown before anything is written.
  const unwritten = [
    [
      'seeds',
      {},
      /no command "seeds"; the commands are bind, seed, listen, poll, list, send, follow, digest, after/,
    ],
    ['Seed', {}, /no command "Seed"/],
    ['seed', { status: 1.5 }, /status must be a whole number, not 1.5/],
    ['seed', { status: '1' }, /status must be a whole number/],
    ['seed', { stdout: 'two\nlines' }, /stdout text cannot hold a line break/],
    ['seed', { stderr: ['fine', 'carriage\r'] }, /stderr text cannot hold a line break/],
    ['seed', { stdout: [1] }, /stdout must be a string or an array of strings/],
    ['seed', { delay: 5 }, /fault has no option delay/],
    ['seed', { answers: [] }, /answers must be an array of one answer or more/],
    ['seed', { answers: [{ reply: false, hang: false, lines: [] }] }, /answer 1 is empty/],
    ['seed', { answers: [{ status: 1 }], status: 2 }, /answers or the options of one answer/],
    ['seed', { answers: [{ stderr: 'x' }] }, /answer 1 has no option stderr: .* lines: \[/],
    ['seed', { reply: 'yes' }, /reply must be true or false/],
    ['seed', { lines: [{ stdout: 'a', stderr: 'b' }] }, /line 1 must be one of \{ stdout/],
    ['seed', { lines: [], stdout: 'x' }, /lines, or stdout, stderr and delayMs, not both/],
    ['seed', { when: { first: 'x' } }, /when's keys are word numbers, not "first"/],
    ['seed', { when: ['x'] }, /when must be an object/],
    ['seed', { whenGlob: { 1: '\ud800' } }, /whenGlob 1 must be well-formed text/],
    ['seed', { lines: [{ stdoutBytes: 'b2s=' }] }, /stdoutBytes must be a Buffer or Uint8Array/],
    ['seed', { onTerm: 'stop' }, /onTerm must be 'ignore' or \{ status, lines \}/],
    ['seed', { onTerm: { status: 0, signal: 'TERM' } }, /onTerm has no option signal/],
    ['seed', { cases: [] }, /cases must be an array of one case or more/],
    ['seed', { cases: [{ status: 1 }], status: 2 }, /cases or the options of one, not both/],
    ['seed', { allowUnused: 1 }, /allowUnused must be true or false/],
  ];
  for (const [command, options, message] of unwritten) {
    assert.throws(() => vop.fault(command, options), message, `${command} ${JSON.stringify(options)}`);
  }
  assert.throws(() => vop.clearFault('nope'), /no command "nope"/);
  assert.equal(readFileSync(file, 'utf8'), 'status 5\n', 'left as it was');
  // What a run of the command would refuse: the companion's finding, the run's own line, and
  // the file removed again, so that no run meets it.
  const refused = [
    [{ status: 256 }, ':1: status 256 is out of range (0 to 255)'],
    [{ answers: [{ status: 1 }, { lines: [{ delayMs: 86_400_001 }] }] }, ':3: delay 86400001 is out of range'],
    [{ signal: 'SIGKILL', hang: true }, ':3: hang and signal in one answer'],
    [{ when: { 5: 'x' }, words: 4 }, ':2: words 4 can never hold: its case asks for word 5'],
    [{ inputContains: 'x' }, ':1: input-contains is for send only'],
    [{ cases: [{ status: 1 }, { words: 4, status: 2 }] }, ':3: case that no run reaches'],
  ];
  for (const [options, message] of refused) {
    vop.fault('seed', { status: 5, allowUnused: true });
    assert.throws(
      () => vop.fault('seed', options),
      (error) => error.message.startsWith(`stub-vop: ${file}${message}`),
      JSON.stringify(options),
    );
    assert.equal(existsSync(file), false, JSON.stringify(options));
  }
});

test('calls() gives the records in order and skips a damaged line with a warning', async (t) => {
  // Closed here: a log damaged by hand fails the test at its end.
  const vop = await stubVop();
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
  // What the end makes of it is the companion's: each finding, a line of its own.
  const error = await vop.close().then(() => assert.fail('passed'), (e) => e);
  assert.deepEqual(
    error.message.split('\n').map((line) => line.split(':')[0]),
    ['log_damaged', 'log_damaged'],
  );
  assert.deepEqual(
    error.findings.map(({ kind, line, damage }) => [kind, line, damage]),
    [
      ['log_damaged', 3, 'not_an_object'],
      ['log_damaged', 5, 'cut'],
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
  const listen = vop.spawn('vop', ['api', '--adapter', 'mobile', 'listen'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  assert.equal((await once(listen.stdout, 'data')).toString(), 'READY:stub\n');
  await vop.run(['frobnicate']);
  await vop.run(['api', '--adapter', 'mobile', 'seed']);
  await vop.run(['endpoint', 'list']);
  const refused = (args) =>
    `refused: vop refused a run: ${args} (its words match no command, or its command's fault ` +
    "file is wrong: the run's standard error says which)";
  const message = [refused('["frobnicate"]'), refused('["endpoint","list"]')].join('\n');
  await assert.rejects(vop.close(), (error) => {
    assert.equal(error.name, 'StubVopFindings');
    assert.equal(error.message, message);
    assert.deepEqual(error.findings.map((finding) => [finding.kind, finding.line]), [
      ['refused', 2],
      ['refused', 4],
    ]);
    assert.equal(error.verdict.verdict, 'findings');
    // The test's own listen, still running: the companion's to end, and allowed.
    const own = error.verdict.findings.filter((finding) => finding.kind === 'alive');
    assert.deepEqual(
      own.map(({ pid, own, allowed, ended }) => ({ pid, own, allowed, ended })),
      [{ pid: listen.pid, own: true, allowed: true, ended: true }],
    );
    return true;
  });
  assert.equal(existsSync(vop.dir), false, 'removed all the same');
  assert.equal(listen.signalCode, 'SIGTERM');
  await assert.rejects(vop[Symbol.asyncDispose](), { message }, 'the same end, once');
  // A companion that cannot judge says why.
  const unjudged = await stubVop();
  rmSync(unjudged.dir, { recursive: true });
  await assert.rejects(unjudged.close(), /^Error: stub-vop-check could not judge the test's directory: ./);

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

test('log emptied', async (t) => {
  const vop = await stubVop(t);
  await vop.run(['frobnicate']);
  vop.calls();
  writeFileSync(join(vop.dir, 'calls.jsonl'), '');
});
`,
  );
  const { status, stdout: output } = await runNode(['--test-reporter=tap', fixture]);
  assert.equal(status, 1, output);
  assert.match(output, /^not ok 1 - refused$/m);
  assert.match(output, /refused: vop refused a run: \["frobnicate","now"\]/);
  assert.match(output, /^ok 2 - expected$/m);
  assert.match(output, /^not ok 3 - wrong fault file$/m);
  assert.match(output, /refused: vop refused a run: \["api","--adapter","mobile","seed"\]/);
  assert.match(output, /^not ok 4 - log emptied$/m);
  assert.match(output, /log_changed: /);
});

test('under node:test the end of a test that failed is in its report all the same', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'stub-vop-fixture-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const fixture = join(dir, 'failed.mjs');
  writeFileSync(
    fixture,
    `import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { stubVop } from ${JSON.stringify(import.meta.resolve('stub-vop'))};

test('failed with a refusal', async (t) => {
  const vop = await stubVop(t);
  vop.fault('seed', { answers: [{ status: 1 }, { reply: true }] });
  try {
    execFileSync('vop', ['nope'], { env: vop.env, stdio: 'ignore' });
  } catch {}
  assert.equal(1, 2);
});

test('failed and clean', async (t) => {
  const vop = await stubVop(t);
  vop.fault('seed', { allowUnused: true });
  assert.equal(3, 4);
});
`,
  );
  // node:test drops an after hook's error where the test's function failed: the machine's node
  // and the releases the suite has are each looked at.
  const nodes = [process.execPath, process.env.STUB_VOP_NODE_22, process.env.STUB_VOP_NODE_24];
  for (const node of nodes.filter(Boolean)) {
    // TAP, and node's own choice: the reporter for a terminal on the releases after 20, which
    // give it to a pipe too (node 20 gives a pipe TAP).
    for (const reporter of ['--test-reporter=tap', undefined]) {
      const flags = reporter === undefined ? [] : [reporter];
      const run = await runNode([...flags, fixture], process.env, node);
      const output = run.stdout;
      const where = `${node}, ${reporter ?? "node's own reporter"}:\n${output}`;
      assert.equal(run.status, 1, where);
      assert.match(output, /1 !== 2/, where);
      const heading = /stub-vop: the end of the failed test "failed with a refusal" found:/;
      assert.match(output, heading, where);
      const after = output.slice(output.search(heading));
      assert.match(after, /^\S* ?refused: vop refused a run: \["nope"\]/m, where);
      assert.match(after, /^\S* ?unused: /m, where);
      assert.doesNotMatch(output, /the end of the failed test "failed and clean"/, where);
    }
  }
});

test('a helper never closed warns at exit, naming its directory and refused runs', async () => {
  const index = JSON.stringify(import.meta.resolve('stub-vop'));
  const cases = [
    // The script's end, then its status and what the warning names.
    ["await vop.run(['frobnicate', 'now']);", 1, /\nrefused: vop refused a run: \["frobnicate","now"\]/],
    ["await vop.run(['endpoint', 'list', '--json', '--show-all']);", 0, /^(?![^]*refused)/],
    // A listen of the software under test's own, that it leaves running.
    [
      "const { spawn } = await import('node:child_process');" +
        "const listen = spawn('vop', ['api', '--adapter', 'mobile', 'listen'], " +
        "{ env: vop.env, detached: true, stdio: ['ignore', 'pipe', 'ignore'] });" +
        "await new Promise((up) => listen.stdout.once('data', up)); listen.unref();" +
        'listen.stdout.destroy(); console.log(listen.pid);',
      1,
      /\nalive: vop was left running: \["api","--adapter","mobile","listen"\] \(pid \d+, alive/,
    ],
    ['await vop.close();', 0, null],
  ];
  for (const [end, status, named] of cases) {
    const script = `import { stubVop } from ${index};
const vop = await stubVop();
console.log(vop.dir);
${end}`;
    const done = await runNode(['--input-type=module', '-e', script]);
    const [dir, pid] = done.stdout.trim().split('\n');
    if (pid !== undefined) assert.ok(gone(Number(pid)), `${end}: ${pid} ended`);
    assert.equal(done.status, status, `${end}\n${done.stderr}`);
    assert.equal(existsSync(dir), false, `${end}: removed`);
    if (named === null) {
      assert.equal(done.stderr, '', end);
    } else {
      const root = dir.replace(/[\\/]handshake$/, '');
      const warning = `stub-vop: ${root} was left by a test that did not close it`;
      assert.ok(done.stderr.startsWith(warning), done.stderr);
      assert.match(done.stderr, named, end);
    }
  }
});

test('STUB_VOP names the program that the helper gives vop', async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'stub-vop-named-'));
  const saved = process.env.STUB_VOP;
  const cwd = process.cwd();
  t.after(() => {
    process.chdir(cwd);
    if (saved === undefined) delete process.env.STUB_VOP;
    else process.env.STUB_VOP = saved;
    rmSync(scratch, { recursive: true, force: true });
  });
  const own = join(scratch, 'own-build');
  copyFileSync(programPath(), own);
  chmodSync(own, 0o755);
  // Its companion beside it, as a build has it.
  const check = process.platform === 'win32' ? 'stub-vop-check.exe' : 'stub-vop-check';
  copyFileSync(join(dirname(realpathSync(programPath())), check), join(scratch, check));
  chmodSync(join(scratch, check), 0o755);
  process.chdir(scratch);
  process.env.STUB_VOP = 'own-build';
  assert.equal(programPath(), own, 'a relative name is taken from where the test runs');
  // Closed here, while its companion is there.
  const vop = await stubVop();
  assert.equal(vop.program, own);
  assert.equal(vop.companion, join(scratch, check));
  process.chdir(cwd);
  assert.equal((await vop.run(['api', '--adapter', 'mobile', 'bind', 'x'])).status, 0);
  assert.equal(realpathSync(join(vop.binDir, 'vop')), realpathSync(own));
  await vop.close();

  process.env.STUB_VOP = join(scratch, 'no-such-build');
  process.env.STUB_VOP_MISSING = 'skip';
  t.after(() => delete process.env.STUB_VOP_MISSING);
  assert.equal(skipIfMissing(), false, 'a name that is wrong is no reason to skip');
  // A program found without its companion, or with one that cannot be run, fails the test,
  // skip or not.
  const alone = join(scratch, 'alone');
  mkdirSync(alone);
  copyFileSync(own, join(alone, 'own-build'));
  chmodSync(join(alone, 'own-build'), 0o755);
  const wrongName = process.env.STUB_VOP;
  process.env.STUB_VOP = join(alone, 'own-build');
  assert.equal(skipIfMissing(), false, 'no reason to skip');
  const skipped = [];
  const context = { after() {}, skip: (why) => skipped.push(why) };
  const only = '\\(STUB_VOP_MISSING=skip skips a test only for a missing program\\)$';
  await assert.rejects(
    stubVop(context),
    new RegExp(`^Error: stub-vop: no companion ${check} beside the program .*${only}`),
  );
  if (process.platform !== 'win32') {
    writeFileSync(join(alone, check), '', { mode: 0o644 });
    await assert.rejects(
      stubVop(context),
      new RegExp(`^Error: stub-vop: the companion .* cannot be run: it is not executable ${only}`),
    );
  }
  assert.deepEqual(skipped, [], 'never skipped');
  process.env.STUB_VOP = wrongName;
  const message = `stub-vop: STUB_VOP names ${process.env.STUB_VOP}, which is not a file`;
  await assert.rejects(stubVop(t), { message });
  process.env.STUB_VOP = scratch;
  await assert.rejects(stubVop(t), /STUB_VOP names .*, which is not a file/);
  process.env.STUB_VOP = '';
  const outcome = (find) => {
    try {
      return find();
    } catch (error) {
      return error.message;
    }
  };
  const { programPath: packageOwn } = createRequire(packageDir)('./program.cjs');
  assert.equal(outcome(programPath), outcome(packageOwn), "empty: the package's own");
});

test('a fault file the companion could not judge is left in place and fails saying why', {
  skip: process.platform === 'win32' && 'the stand-in companion is a shell script',
}, async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'stub-vop-unjudged-'));
  const saved = process.env.STUB_VOP;
  t.after(() => {
    if (saved === undefined) delete process.env.STUB_VOP;
    else process.env.STUB_VOP = saved;
    rmSync(scratch, { recursive: true, force: true });
  });
  const real = join(dirname(realpathSync(programPath())), 'stub-vop-check');
  copyFileSync(programPath(), join(scratch, 'stub-vop'));
  chmodSync(join(scratch, 'stub-vop'), 0o755);
  // A companion that gives --fault what the file "answer" beside it says, and the end to the
  // real one.
  const companion = join(scratch, 'stub-vop-check');
  writeFileSync(
    companion,
    `#!/bin/sh
if [ "$1" = --fault ]; then
  . "${join(scratch, 'answer')}"
fi
exec ${JSON.stringify(real)} "$@"
`,
  );
  chmodSync(companion, 0o755);
  process.env.STUB_VOP = join(scratch, 'stub-vop');
  // Closed here, while its companion is there.
  const vop = await stubVop();
  const file = join(vop.dir, 'fault-seed');
  const document = (members) => JSON.stringify({ format: 1, mode: 'fault', ...members });
  const not = (reason) => document({ findings: [], verdict: 'not judged', reason });
  const finding = { kind: 'unused', allowed: false, message: 'an answer left' };
  const unused = document({ findings: [finding], verdict: 'findings' });
  const cases = [
    [`echo '${not('the file is held')}'; exit 2`, 'the file is held'],
    [`echo '${unused}'; exit 1`, 'unused: an answer left'],
    ['echo it broke >&2; exit 3', 'it broke'],
    ['kill -9 $$', 'ended by SIGKILL'],
  ];
  for (const [script, reason] of cases) {
    writeFileSync(join(scratch, 'answer'), `${script}\n`);
    rmSync(file, { force: true });
    assert.throws(() => vop.fault('seed', { status: 3, allowUnused: true }), {
      message: `stub-vop-check could not judge the fault file: ${reason}`,
    });
    assert.equal(readFileSync(file, 'utf8'), 'status 3\n', `left in place: ${script}`);
  }
  // One that cannot be started at all.
  chmodSync(companion, 0o644);
  assert.throws(() => vop.fault('seed', { status: 4, allowUnused: true }), (error) => {
    assert.match(error.message, /^stub-vop-check could not judge the fault file: .*EACCES/);
    return true;
  });
  assert.equal(readFileSync(file, 'utf8'), 'status 4\n');
  chmodSync(companion, 0o755);
  writeFileSync(join(scratch, 'answer'), '');
  vop.fault('seed', { status: 5, allowUnused: true });
  assert.equal(readFileSync(file, 'utf8'), 'status 5\n');
  await vop.close();
});

test('assertions on the calls compare only the members they name', async (t) => {
  const vop = await stubVop(t);
  vop.expectRefusals();
  vop.fault('digest', { answers: [{ status: 1 }, { reply: true }] });
  const list = ['endpoint', 'list', '--json', '--show-all'];
  await vop.run(list);
  await vop.run(['endpoint', 'digest', 'star-1', '--json']);
  await vop.run(['endpoint', 'digest', 'star-2', '--json']);
  await vop.run(['send', 'm'], { input: 'payload' });
  await vop.run(['frobnicate']);
  // A member that a later version adds is not looked at.
  appendFileSync(join(vop.dir, 'calls.jsonl'), `${JSON.stringify({ args: list, later: 1 })}\n`);

  vop.assertCalled(list, { times: 2 });
  vop.assertCalled(['endpoint', 'digest', /^star-\d$/, '--json'], { times: 2 });
  const star2 = ['endpoint', 'digest', 'star-2', '--json'];
  vop.assertCalled({ args: star2, fault: 'fault-digest', answer: 2 });
  vop.assertCalled({ args: ['send', 'm'], stdin: /^pay/, refused: false });
  vop.assertCalled({ refused: true, fault: undefined }, { times: 1 });
  vop.assertNotCalled(['endpoint', 'digest', 'star-3', '--json']);
  vop.assertNotCalled({ args: list, refused: true });
  vop.assertNotCalled({ stdin_truncated: true });
  vop.assertCalls([
    list,
    { args: ['endpoint', 'digest', 'star-1', '--json'], answer: 1 },
    { answer: 2 },
    ['send', /./],
    { refused: true },
    list,
  ]);
  const faulted = vop.calls({ fault: 'fault-digest' });
  assert.deepEqual(faulted.map((call) => call.args[2]), ['star-1', 'star-2']);

  const runsWere = '; the runs were:\n  1. {"args":["endpoint","list","--json","--show-all"]}\n';
  const listed = '["endpoint","list","--json","--show-all"]';
  const cases = [
    [
      () => vop.assertCalled(['endpoint', 'list']),
      'vop was run 0 times as ["endpoint","list"], expected at least once',
    ],
    [() => vop.assertCalled(list, { times: 1 }), `vop was run 2 times as ${listed}, expected once`],
    [
      () => vop.assertCalled(['send', /^x/]),
      'vop was run 0 times as ["send",/^x/], expected at least once',
    ],
    [
      () => vop.assertCalled({ answer: 3 }),
      'vop was run 0 times as { answer: 3 }, expected at least once',
    ],
    [
      () => vop.assertNotCalled({ refused: true }),
      'vop was run once as { refused: true }, expected never',
    ],
    [() => vop.assertNotCalled(), 'vop was run 6 times, expected never'],
    [
      () => vop.assertCalls([list]),
      `the runs of vop are not the 1 run expected:\n  1. ${listed}\nthere are 5 runs more`,
    ],
    [
      () => vop.assertCalls([list, { answer: 2 }]),
      `the runs of vop are not the 2 runs expected:\n  1. ${listed}\n  2. { answer: 2 }\n` +
        'run 2 is not { answer: 2 }',
    ],
  ];
  for (const [assertion, message] of cases) {
    assert.throws(assertion, (error) => {
      assert.equal(error.name, 'AssertionError');
      assert.ok(error.message.startsWith(`stub-vop: ${message}${runsWere}`), error.message);
      assert.ok(error.message.endsWith(`\n  6. {"args":${listed},"later":1}`), error.message);
      return true;
    });
  }
  assert.throws(() => vop.assertCalled('endpoint'), /a call pattern is an array of words or an/);
  assert.throws(() => vop.assertCalled({ args: 'endpoint' }), /args is an array of words/);
  assert.throws(() => vop.assertCalled(list, { times: -1 }), /times must be a whole number/);
});

test('takeAway() leaves the software under test no vop to start, or one it cannot', async (t) => {
  const run = (file, args, env) =>
    new Promise((done) => {
      const child = execFile(file, args, { env }, (error, stdout) => done({ error, stdout }));
      child.stdin.end();
    });
  // Another vop further on PATH, beside a tool the software under test still needs.
  const other = mkdtempSync(join(tmpdir(), 'stub-vop-path-'));
  t.after(() => rmSync(other, { recursive: true, force: true }));
  writeFileSync(join(other, 'vop'), '#!/bin/sh\necho another vop\n', { mode: 0o755 });
  writeFileSync(join(other, 'tool'), '#!/bin/sh\necho tool\n', { mode: 0o755 });
  mkdirSync(join(other, 'vop.d'));
  for (const [how, code] of [
    [undefined, 'ENOENT'],
    ['missing', 'ENOENT'],
    ['not-executable', 'EACCES'],
  ]) {
    const vop = await stubVop(t);
    vop.env.PATH = [other, vop.binDir, process.env.PATH].join(delimiter);
    assert.equal((await run('vop', [], vop.env)).stdout, 'another vop\n');
    vop.env.PATH = [vop.binDir, other, process.env.PATH].join(delimiter);
    assert.equal((await run('vop', ['endpoint', 'list'], vop.env)).error?.code, 2, 'vop is there');
    vop.expectRefusals();
    vop.takeAway(how);
    assert.equal((await run('vop', ['send', 'x'], vop.env)).error?.code, code, how);
    await assert.rejects(vop.run(['send', 'x']), { code }, how);
    assert.equal((await run('tool', [], vop.env)).stdout, 'tool\n', 'the rest of PATH stays');
    assert.ok(vop.env.PATH.startsWith(vop.binDir + delimiter));
  }
  const vop = await stubVop(t);
  assert.throws(() => vop.takeAway('gone'), /takes 'missing' or 'not-executable', not "gone"/);
});

// Whether the process is gone: ended, or ended and not yet reaped.
function gone(pid) {
  if (process.platform === 'linux') {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
    } catch {
      return true;
    }
  }
  try {
    process.kill(pid, 0);
    return false;
  } catch {
    return true;
  }
}

test('runs the software under test left alive are ended and fail the test', async (t) => {
  // A client that starts a hanging vop and a listen, of its own, and ends without them.
  const client = `const { spawn } = require('node:child_process');
const started = [['api', '--adapter', 'mobile', 'seed'], ['api', '--adapter', 'mobile', 'listen']]
  .map((args) => spawn('vop', args, { detached: true, stdio: ['ignore', 'pipe', 'ignore'] }));
Promise.all(started.map((child) => new Promise((up) => child.stdout.once('data', up)))).then(() => {
  console.log(started.map((child) => child.pid).join(' '));
  process.exit(0);
});`;
  // A process that is no run of this directory, whose pid a file there names all the same.
  const unrelated = spawnChild(process.execPath, ['-e', 'setInterval(() => {}, 1000)']);
  t.after(() => unrelated.kill('SIGKILL'));
  for (const allowed of [false, true]) {
    const vop = await stubVop();
    vop.fault('seed', { hang: true, stdout: 'hanging' });
    const { stdout } = await runNode(['-e', client], vop.env);
    const pids = stdout.trim().split(' ').map(Number);
    assert.equal(pids.length, 2, stdout);
    mkdirSync(join(vop.dir, '.stub-vop'), { recursive: true });
    const stale = join(vop.dir, '.stub-vop', `run-${unrelated.pid}-0123456789abcdef`);
    writeFileSync(stale, `{"pid":${unrelated.pid},"args":["send","x"]}\n`);
    await sleep(200);
    if (allowed) vop.allowLeftRunning();
    const ended = await vop.close().then(
      () => [],
      (error) => error.message.split('\n'),
    );
    if (allowed) {
      assert.deepEqual(ended, []);
    } else {
      const left = (args) =>
        new RegExp(
          `^alive: vop was left running: ${JSON.stringify(args).replace(/[[\]]/g, '\\$&')} ` +
            '\\(pid \\d+, alive (\\d+\\.\\d) s\\), ended when asked$',
        );
      const lines = ended.sort();
      assert.equal(lines.length, 2, ended.join('\n'));
      const lived = [
        left(['api', '--adapter', 'mobile', 'listen']).exec(lines[0]),
        left(['api', '--adapter', 'mobile', 'seed']).exec(lines[1]),
      ];
      assert.ok(lived.every(Boolean), lines.join('\n'));
      assert.ok(lived.every(([, seconds]) => Number(seconds) >= 0.2), lines.join('\n'));
    }
    for (const pid of pids) assert.ok(gone(pid), `${pid} ended (allowed: ${allowed})`);
    assert.equal(existsSync(vop.dir), false);
    assert.equal(unrelated.exitCode ?? unrelated.signalCode, null, 'the unrelated one lives on');
  }
});

// The portable POSIX build cannot learn the path it was started by, and never looks beside it;
// the build that runs the suite says so.
const blindToItsPath =
  process.env.STUB_VOP_BLIND_TO_ITS_PATH === '1' &&
  'this build of the program never looks beside itself (the portable one)';

test('a run whose environment the client cleared finds the test and fails it', {
  skip: blindToItsPath,
}, async () => {
  for (const allowed of [false, true]) {
    const vop = await stubVop();
    vop.fault('seed', { status: 3 });
    if (allowed) vop.allowClearedEnvironment();
    // The software under test: its own environment, of PATH alone.
    const env = { PATH: vop.env.PATH };
    const cleared = await new Promise((done) =>
      execFile('vop', ['api', '--adapter', 'mobile', 'seed'], { env }, (error) =>
        done(error?.code),
      ).stdin.end(),
    );
    assert.equal(cleared, 3, 'answered from the fault');
    assert.deepEqual(vop.calls().map((call) => call.env_cleared), [true]);
    const closed = vop.close();
    if (allowed) {
      await closed;
    } else {
      await assert.rejects(closed, (error) => {
        assert.deepEqual(error.findings.map((finding) => [finding.kind, finding.args]), [
          ['env_cleared', ['api', '--adapter', 'mobile', 'seed']],
        ]);
        assert.match(error.message, /^env_cleared: [^\n]*\["api","--adapter","mobile","seed"\]/);
        return true;
      });
    }
  }
});

test('a run left by a test whose harness is killed ends itself at the wait-limit', {
  skip: process.platform === 'win32' && 'a shell to see its status is POSIX',
}, async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'stub-vop-killed-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  // A node:test file run as a plain script, whose test leaves a listen waiting (through a shell
  // that outlives the harness and keeps its status) and never ends.
  const file = join(scratch, 'left.test.mjs');
  writeFileSync(
    file,
    `import { test } from 'node:test';
import { spawn } from 'node:child_process';
import { stubVop } from ${JSON.stringify(import.meta.resolve('stub-vop'))};

test('a client that leaves a listen running', async (t) => {
  const vop = await stubVop(t, { waitLimitMs: 1000 });
  const scratch = ${JSON.stringify(scratch)};
  spawn('sh', ['-c', 'vop api --adapter mobile listen >/dev/null 2>"$0/stderr"; echo $? >"$0/status"', scratch],
    { env: vop.env, stdio: 'ignore' });
  console.log('handshake-dir', vop.dir);
  await new Promise(() => setInterval(() => {}, 1000));
});
`,
  );
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  const harness = spawnChild(process.execPath, [file], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  // Its directory, the first line of its own among the reporter's.
  let out = '';
  while (!/^handshake-dir (.*)$/m.test(out)) out += (await once(harness.stdout, 'data')).toString();
  const [, dir] = /^handshake-dir (.*)$/m.exec(out);
  t.after(() => rmSync(dirname(dir), { recursive: true, force: true }));
  const runs = join(dir, '.stub-vop');
  const listed = () => existsSync(runs) && readdirSync(runs).some((n) => n.startsWith('run-'));
  for (let tries = 0; !listed(); tries++) {
    assert.ok(tries < 2000, 'the listen never made itself known');
    await sleep(5);
  }
  // Killed on its time-out: nothing of the helper runs.
  harness.kill('SIGKILL');
  await once(harness, 'exit');
  const statusFile = join(scratch, 'status');
  for (let tries = 0; !existsSync(statusFile) || readFileSync(statusFile, 'utf8') === ''; tries++) {
    assert.ok(tries < 1000, 'the listen outlived its wait-limit');
    await sleep(10);
  }
  assert.equal(readFileSync(statusFile, 'utf8'), '124\n');
  assert.match(
    readFileSync(join(scratch, 'stderr'), 'utf8'),
    /^stub-vop: waited 1000 ms, as long as .*wait-limit lets a run wait: ended with status 124\n$/,
  );
  assert.deepEqual(readdirSync(runs).filter((n) => n.startsWith('run-')), [], 'its run file removed');
});

test('a call pattern compares an object or an array member by value', async (t) => {
  const vop = await stubVop(t);
  writeFileSync(join(vop.dir, 'log-env'), 'LANG\nTZ\n');
  const seed = ['api', '--adapter', 'mobile', 'seed'];
  const { LANG, TZ, ...others } = vop.env;
  const spawned = (env) =>
    new Promise((done) =>
      execFile(join(vop.binDir, 'vop'), seed, { env: { ...others, ...env } }, done).stdin.end(),
    );
  await spawned({ LANG: 'C.UTF-8', TZ: 'UTC' });
  await spawned({ LANG: 'C.UTF-8' });
  assert.deepEqual(vop.calls()[0].env, { LANG: 'C.UTF-8', TZ: 'UTC' });
  // Equal, however made, and a RegExp at any depth.
  vop.assertCalled({ args: seed, env: { LANG: 'C.UTF-8', TZ: 'UTC' } }, { times: 1 });
  vop.assertCalled({ env: { TZ: null, LANG: /^C\./ } }, { times: 1 });
  vop.assertCalled({ env: { LANG: 'C.UTF-8', TZ: /./ } }, { times: 1 });
  vop.assertCalls([{ env: { LANG: 'C.UTF-8', TZ: 'UTC' } }, { env: { LANG: 'C.UTF-8', TZ: null } }]);
  // A member more or less, or another value, is another object.
  vop.assertNotCalled({ env: { LANG: 'C.UTF-8' } });
  vop.assertNotCalled({ env: { LANG: 'C.UTF-8', TZ: 'UTC', HOME: null } });
  vop.assertNotCalled({ env: { LANG: 'C.UTF-8', TZ: 'utc' } });
  vop.assertNotCalled({ env: ['C.UTF-8', 'UTC'] });
  assert.equal(vop.calls({ env: { TZ: 'UTC', LANG: 'C.UTF-8' } }).length, 1);
});
