// The package's command: `stub-vop`, the launcher, answers and ends as the program does and
// leaves nothing running, and a platform without a program is named at first use.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { closeSync, copyFileSync, existsSync, mkdtempSync, openSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { programPath, stubVop } from 'stub-vop';
import { leftRunning, packageDir, runNode } from './support.mjs';

const bin = join(packageDir, 'bin', 'stub-vop');
const kMissing =
  'no stub-vop program: set STUB_VOP to the path of a build, or put stub-vop on PATH (a source ' +
  'tree builds it with: cmake --preset release && cmake --build --preset release --target ' +
  'stub-vop)';

// On Windows npm's shim starts the bin through Node; elsewhere it is started as it is.
function startBin(vop, args, options) {
  return process.platform === 'win32'
    ? vop.spawn(process.execPath, [bin, ...args], options)
    : vop.spawn(bin, args, options);
}

async function runBin(vop, args, { input, stdout = 'pipe' } = {}) {
  const child = startBin(vop, args, { stdio: ['pipe', stdout, 'pipe'] });
  const out = [];
  const err = [];
  child.stdout?.on('data', (chunk) => out.push(chunk));
  child.stderr.on('data', (chunk) => err.push(chunk));
  child.stdin.end(input);
  const [status, signal] = await once(child, 'close');
  const text = (chunks) => Buffer.concat(chunks).toString();
  return { status, signal, stdout: text(out), stderr: text(err) };
}

test("the package's stub-vop answers as the program does", async (t) => {
  const vop = await stubVop(t);
  vop.expectRefusals();
  vop.arm();
  const cases = [
    [['api', '--adapter', 'mobile', 'seed'], {}, [0, 'SEEDED:stub\n', '']],
    [['send', 'hello'], { input: 'a payload' }, [0, 'QUEUED:hello\n', '']],
    [['nope'], {}, [2, '', 'stub-vop: unexpected args ["nope"]\n']],
  ];
  for (const [args, options, [status, stdout, stderr]] of cases) {
    const expected = { status, signal: null, stdout, stderr };
    assert.deepEqual(await runBin(vop, args, options), expected, args.join(' '));
  }
  // The environment reaches the program: the armed handshake fires.
  const poll = await runBin(vop, ['api', '--adapter', 'mobile', 'poll', 'inbox']);
  assert.match(poll.stdout, /^<EVENT type="msg"/);
  if (existsSync('/dev/full')) {
    const devFull = openSync('/dev/full', 'w');
    t.after(() => closeSync(devFull));
    const list = ['endpoint', 'list', '--json', '--show-all'];
    const full = await runBin(vop, list, { stdout: devFull });
    assert.equal(full.status, 101);
    const report = /^failed printing to stdout: No space left on device \(os error 28\)$/m;
    assert.match(full.stderr, report);
  }
});

const linuxOnly = process.platform !== 'linux' && 'what is left running is read from /proc';

const killed = "killed by any signal, the package's stub-vop ends by it, and the program with it";
test(killed, { timeout: 30_000, skip: linuxOnly }, async (t) => {
  // Killed the moment the program has answered, and SIGKILL a few times over: a guard set up
  // after the program starts would miss some of these.
  for (const signal of ['SIGTERM', 'SIGINT', ...Array(5).fill('SIGKILL')]) {
    await t.test(signal, async (t) => {
      const vop = await stubVop(t);
      const listen = startBin(vop, ['api', '--adapter', 'mobile', 'listen'], {
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      const ready = new Promise((answered) =>
        listen.stdout.once('data', (chunk) => {
          listen.kill(signal);
          answered(chunk.toString());
        }),
      );
      // The pipe closes only when the last process holding it has ended.
      const closed = once(listen.stdout, 'close');
      assert.equal(await ready, 'READY:stub\n');
      assert.deepEqual(await once(listen, 'exit'), [null, signal]);
      assert.deepEqual(await leftRunning(vop.dir), []);
      await closed;
    });
  }
});

const timedOut = "a harness's time-out ends the package's stub-vop and the program with it";
test(timedOut, { timeout: 30_000, skip: linuxOnly }, async (t) => {
  for (const killSignal of ['SIGTERM', 'SIGKILL']) {
    await t.test(killSignal, async (t) => {
      const vop = await stubVop(t);
      vop.fault('seed', { hang: true, stdout: 'partial' });
      const args = ['api', '--adapter', 'mobile', 'seed'];
      // Returns once the child has ended and its output pipes have closed, which a program left
      // running would hold open.
      const done = spawnSync(bin, args, {
        env: vop.env,
        stdio: ['ignore', 'pipe', 'pipe'],
        timeout: 500,
        killSignal,
        encoding: 'utf8',
      });
      assert.equal(done.error?.code, 'ETIMEDOUT');
      assert.deepEqual([done.status, done.signal, done.stdout], [null, killSignal, 'partial\n']);
      assert.deepEqual(await leftRunning(vop.dir), []);
    });
  }
});

const index = pathToFileURL(join(packageDir, 'index.mjs')).href;
const pretend = (platform, arch) =>
  `Object.defineProperty(process, 'platform', { value: '${platform}' });` +
  `Object.defineProperty(process, 'arch', { value: '${arch}' });`;

test('on a platform without a program, the first use names the platforms there are', async () => {
  const program = join(packageDir, 'program.cjs');
  for (const [platform, arch] of [
    ['freebsd', 'x64'],
    ['linux', 'ia32'],
  ]) {
    const reason =
      `stub-vop: no program for ${platform}-${arch}; ` +
      'there are programs for linux-x64, linux-arm64, win32-x64, darwin-arm64, darwin-x64';
    assert.deepEqual(
      await runNode([
        '-e',
        `${pretend(platform, arch)} require(${JSON.stringify(program)}).launch();`,
      ]),
      { status: 1, stdout: '', stderr: `${reason}\n` },
      'the launcher',
    );
    const helper =
      `${pretend(platform, arch)} const { programPath, stubVop } = await import('${index}');` +
      'for (const use of [programPath, () => stubVop({ after() {} }), () => stubVop()])' +
      '  try { await use(); } catch (error) { console.log(error.message); }';
    // Nor is there one on PATH: the package's own command there is no program.
    const none = { ...process.env, PATH: join(packageDir, 'bin') };
    const missing = `${reason}; ${kMissing}`;
    const failed = `${missing} (STUB_VOP_MISSING=skip skips the tests that need it)\n`;
    assert.deepEqual(
      await runNode(['--input-type=module', '-e', helper], none),
      { status: 0, stdout: `${missing}\n${failed}${failed}`, stderr: '' },
      'the helper',
    );
  }
});

test("without the package's program, the helper takes stub-vop on PATH", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'stub-vop-path-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const name = process.platform === 'win32' ? 'stub-vop.exe' : 'stub-vop';
  copyFileSync(programPath(), join(dir, name));
  const script =
    `${pretend('freebsd', 'x64')} const { programPath } = await import('${index}');` +
    'console.log(programPath());';
  const env = { ...process.env, PATH: [join(packageDir, 'bin'), dir].join(delimiter) };
  const found = await runNode(['--input-type=module', '-e', script], env);
  assert.deepEqual(found, { status: 0, stdout: `${join(dir, name)}\n`, stderr: '' });
});

test('a missing program fails a node:test test, or skips it with STUB_VOP_MISSING=skip', async () => {
  const suite =
    `${pretend('freebsd', 'x64')} const { test } = await import('node:test');` +
    `const { skipIfMissing, stubVop } = await import('${index}');` +
    "test('needs the program', { skip: skipIfMissing() }, async (t) => { await stubVop(t); });";
  const args = ['--test-reporter=tap', '--input-type=module', '-e', suite];
  const reason = 'stub-vop: no program for freebsd-x64; there are programs for';
  const failed = await runNode(args, { ...process.env, STUB_VOP_MISSING: undefined });
  assert.equal(failed.status, 1, failed.stdout);
  assert.match(failed.stdout, /^not ok 1 - needs the program$/m);
  assert.ok(failed.stdout.includes(`${reason} linux-x64`), failed.stdout);
  const skipped = await runNode(args, { ...process.env, STUB_VOP_MISSING: 'skip' });
  assert.equal(skipped.status, 0, skipped.stdout);
  assert.ok(skipped.stdout.includes(`ok 1 - needs the program # SKIP ${reason}`), skipped.stdout);
});
