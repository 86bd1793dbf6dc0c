// The package's command under each Node it may run with: to its caller it is the program itself,
// the same bytes in and the same status or signal out, and it leaves no core of Node behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import {
  cpSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  realpathSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { constants, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { stubVop } from 'stub-vop';
import { leftRunning, packageDir } from './support.mjs';

// The command where npm links it.
const bin = join(packageDir, '..', '.bin', 'stub-vop');
const skip =
  process.platform !== 'linux' && 'the caller is a POSIX shell, and /proc tells what runs';

// The machine's Node and the pinned releases that integrations/node/run fetches where they run;
// `becomes` where that Node can replace its process with the program.
const nodes = [
  ["the machine's Node", process.execPath],
  ['Node 22', process.env.STUB_VOP_NODE_22],
  ['Node 24', process.env.STUB_VOP_NODE_24],
]
  .filter(([, node]) => node !== undefined && process.platform === 'linux')
  .map(([name, node]) => {
    const execve = execFileSync(node, ['-p', 'typeof process.execve'], { encoding: 'utf8' });
    return { name, node, becomes: execve.trim() === 'function' };
  });

test('the pinned releases of Node 22 and 24 can become the program', { skip }, () => {
  const pinned = nodes.filter(({ name }) => name.startsWith('Node '));
  if (process.arch === 'x64') assert.equal(pinned.length, 2, 'integrations/node/run fetches them');
  for (const { name, becomes } of pinned) assert.ok(becomes, name);
});

// Runs `file` with `args` from a POSIX shell with cores on, in an empty directory of its own,
// after `prelude`: shell text that may give words or variables bytes that are not UTF-8. With
// `entries` (shell words `NAME=value`), `env` starts it with those added and without PWD, which
// the shell adds, so that its environment is exactly the one given, names that are no shell
// names included. Gives how it ended, what it wrote and what it left in that directory.
async function run(t, vop, file, args, { node = process.execPath, prelude = '', entries } = {}) {
  const cwd = mkdtempSync(join(tmpdir(), 'stub-vop-cwd-'));
  t.after(() => rmSync(cwd, { recursive: true, force: true }));
  const start = entries === undefined ? 'exec' : `exec /usr/bin/env -u PWD ${entries.join(' ')}`;
  const script = `ulimit -c "$(ulimit -H -c)"; ${prelude} ${start} "$0" "$@"`;
  const env = { ...vop.env, PATH: `${dirname(node)}:${vop.env.PATH}` };
  const child = spawn('/bin/sh', ['-c', script, file, ...args], {
    cwd,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = [];
  const err = [];
  child.stdout.on('data', (chunk) => out.push(chunk));
  child.stderr.on('data', (chunk) => err.push(chunk));
  const [status, signal] = await once(child, 'close');
  const text = (chunks) => Buffer.concat(chunks).toString();
  return { status, signal, stdout: text(out), stderr: text(err), left: readdirSync(cwd) };
}

const seed = ['api', '--adapter', 'mobile', 'seed'];
const cores = new Set(['QUIT', 'ILL', 'ABRT', 'BUS', 'FPE', 'SEGV']);

const byTheSignal = 'a run that the program ends by a signal ends by it, with no core of Node';
test(byTheSignal, { skip, timeout: 120_000 }, async (t) => {
  const vop = await stubVop(t);
  for (const signal of [...cores, 'USR1', 'PIPE', 'TERM', 'KILL']) {
    vop.fault('seed', { stdout: 'partial', signal });
    const direct = await run(t, vop, vop.program, seed);
    assert.deepEqual([direct.signal, direct.left], [`SIG${signal}`, []], signal);
    for (const { name, node, becomes } of nodes) {
      // Where Node stays in between, it cannot end by a signal that writes a core and write
      // none: it gives the shell's status for that signal.
      const expected =
        becomes || !cores.has(signal)
          ? direct
          : { ...direct, status: 128 + constants.signals[`SIG${signal}`], signal: null };
      assert.deepEqual(await run(t, vop, bin, seed, { node }), expected, `${name}: ${signal}`);
    }
  }
});

test('bytes that are not UTF-8 reach the program as they are', { skip }, async (t) => {
  const vop = await stubVop(t);
  // Where STUB_VOP_DIR lost its byte on the way, the program would read this directory's fault.
  const lost = join(vop.dir, 'd\uFFFD');
  mkdirSync(lost);
  writeFileSync(join(lost, 'fault-seed'), 'status 7\n');
  mkdirSync(Buffer.concat([Buffer.from(`${vop.dir}/d`), Buffer.from([0xff])]));
  const words = ['send', '-n\t%s\\c\\\\ é\n\n', '', '--'];
  const cases = [
    ['a word', ['send'], 'set -- "$@" "$(printf \'caf\\351\')";'],
    [
      'STUB_VOP_DIR',
      seed,
      'STUB_VOP_DIR="$STUB_VOP_DIR/d$(printf \'\\377\')"; export STUB_VOP_DIR;',
    ],
    // The other words keep every byte when one entry of the environment sends all of them the
    // long way.
    ['another variable', words, 'X=$(printf \'\\377\'); export X;'],
  ];
  for (const [what, args, prelude] of cases) {
    const direct = await run(t, vop, vop.program, args, { prelude });
    for (const { name, node } of nodes) {
      const through = await run(t, vop, bin, args, { node, prelude });
      assert.deepEqual(through, direct, `${name}: ${what}`);
    }
  }
  // Only the last case's runs are logged, the program's own run and one for each Node.
  const logged = vop.calls().map((call) => call.args);
  assert.deepEqual(logged, Array(1 + nodes.length).fill(words));
  assert.deepEqual(readdirSync(lost), ['fault-seed']);
});

// A copy of the package at a path that holds `=`, with the build's program, and the command
// where npm would link it, at a path without one.
function packageAt(t, vop) {
  const base = mkdtempSync(join(tmpdir(), 'stub-vop-package-'));
  t.after(() => rmSync(base, { recursive: true, force: true }));
  const copy = join(base, 'a=b');
  for (const file of ['program.cjs', 'bin']) {
    cpSync(join(packageDir, file), join(copy, file), { recursive: true });
  }
  const program = join(copy, 'programs', `linux-${process.arch}`, 'stub-vop');
  mkdirSync(dirname(program), { recursive: true });
  symlinkSync(vop.program, program);
  mkdirSync(join(base, '.bin'));
  symlinkSync(join(copy, 'bin', 'stub-vop'), join(base, '.bin', 'stub-vop'));
  return join(base, '.bin', 'stub-vop');
}

// A word of `count` bytes 0xff, as the shell's words for it.
const ff = (count) => `"$(printf '%${count}s' '' | tr ' ' '\\377')"`;

// `run`'s result and the call log's records of the run.
async function logged(vop, running) {
  const before = vop.calls().length;
  const ended = await running();
  return { ...ended, records: vop.calls().slice(before) };
}

const asGiven = 'the program gets the environment as it was given, from the package at any path';
test(asGiven, { skip, timeout: 120_000 }, async (t) => {
  const vop = await stubVop(t);
  writeFileSync(join(vop.dir, 'log-env'), 'A-B\nC.D\nPWD\nX\n');
  const places = [
    ['installed', bin],
    ['at a path holding =', packageAt(t, vop)],
  ];
  // Names that are no shell names, which a shell drops, and no PWD, which a shell adds; all of
  // it UTF-8, and with a value that is not.
  const entries = ['A-B=dash', 'C.D=dot', '"X=$X"'];
  const named = { 'A-B': 'dash', 'C.D': 'dot', PWD: null };
  const latin1 = Buffer.from('caf\xe9', 'latin1').toString('base64');
  const cases = [
    ['UTF-8', "X='caf\u00e9';", { env: { ...named, X: 'caf\u00e9' } }],
    [
      'a value not UTF-8',
      "X=$(printf 'caf\\351');",
      { env: { ...named, X: null }, env_base64: { X: latin1 } },
    ],
  ];
  for (const [what, prelude, record] of cases) {
    const direct = await logged(vop, () => run(t, vop, vop.program, seed, { prelude, entries }));
    assert.deepEqual(direct.records, [{ args: seed, ...record }], what);
    for (const [where, command] of places) {
      for (const { name, node } of nodes) {
        const through = await logged(vop, () =>
          run(t, vop, command, seed, { node, prelude, entries }),
        );
        assert.deepEqual(through, direct, `${name}, ${where}: ${what}`);
      }
    }
  }
});

const longOnes = 'long words and values not UTF-8 reach the program, or the command says it cannot';
test(longOnes, { skip, timeout: 120_000 }, async (t) => {
  const vop = await stubVop(t);
  writeFileSync(join(vop.dir, 'log-env'), 'X\n');
  const places = [
    ['installed', bin],
    ['at a path holding =', packageAt(t, vop)],
  ];
  // Words past 32 KiB, past a third of the room for one word (128 KiB) and near that room, which
  // the program refuses, and a value of 100,000 bytes, which it logs.
  const cases = [
    ['a word of 32,768 bytes', ['send'], `set -- "$@" ${ff(32_768)};`],
    ['a word of 43,691 bytes', ['send'], `set -- "$@" ${ff(43_691)};`],
    ['a word of 131,000 bytes', ['send'], `set -- "$@" ${ff(131_000)};`],
    ['a value of 100,000 bytes', seed, `X=${ff(100_000)}; export X;`],
  ];
  for (const [what, args, prelude] of cases) {
    const direct = await logged(vop, () => run(t, vop, vop.program, args, { prelude }));
    for (const [where, command] of places) {
      for (const { name, node } of nodes) {
        const through = await logged(vop, () => run(t, vop, command, args, { node, prelude }));
        assert.deepEqual(through, direct, `${name}, ${where}: ${what}`);
      }
    }
  }
  const value = vop.calls().at(-1).env_base64.X;
  assert.deepEqual(Buffer.from(value, 'base64'), Buffer.alloc(100_000, 0xff));
  // Six such values fit the room that a stack of 8 MiB gives an exec (2 MiB), but not once
  // escaped for the shell, at five bytes for each: the command says so in one line, and ends as
  // the program's own failure report does.
  let prelude = 'ulimit -s 8192;';
  for (let i = 1; i <= 6; i++) prelude += ` X${i}=${ff(100_000)}; export X${i};`;
  const direct = await logged(vop, () => run(t, vop, vop.program, seed, { prelude }));
  assert.equal(direct.stdout, 'SEEDED:stub\n');
  const reason = /^stub-vop: the arguments and environment cannot reach the program byte for byte:/;
  for (const [where, command] of places) {
    for (const { name, node } of nodes) {
      const label = `${name}, ${where}: six values`;
      const { stderr, ...ended } = await logged(vop, () =>
        run(t, vop, command, seed, { node, prelude }),
      );
      assert.deepEqual(ended, { status: 101, signal: null, stdout: '', left: [], records: [] });
      assert.match(stderr, reason, label);
      assert.equal(stderr.indexOf('\n'), stderr.length - 1, label);
    }
  }
});

// The processes that a run makes, counted from strace's trace of the system calls that make
// one (a thread is none).
async function processesMade(t, vop, args, options) {
  const dir = mkdtempSync(join(tmpdir(), 'stub-vop-trace-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const trace = join(dir, 'trace');
  const traced = ['-f', '-qq', '-e', 'trace=fork,vfork,clone,clone3', '-e', 'signal=none'];
  const command = [...traced, '-o', trace, ...args];
  const { status, stderr } = await run(t, vop, 'strace', command, options);
  assert.equal(status, 0, stderr);
  const made = (call) => /^\d+ +(clone3?|v?fork)\(/.test(call) && !call.includes('CLONE_THREAD');
  return readFileSync(trace, 'utf8').split('\n').filter(made).length;
}

const tracing =
  skip || (spawnSync('strace', ['-o', '/dev/null', 'true']).status !== 0 && 'strace cannot run');
const perWord = 'bytes not UTF-8 cost the same processes for any number of words and entries';
test(perWord, { skip: tracing, timeout: 120_000 }, async (t) => {
  const vop = await stubVop(t);
  const made = (node, count) => {
    let prelude = "X=$(printf '\\377'); export X;";
    for (let i = 0; i < count; i++) prelude += ` V${i}=v; export V${i};`;
    const words = Array.from({ length: count }, (_, i) => `w${i}`);
    return processesMade(t, vop, [bin, 'send', 'm', ...words], { node, prelude });
  };
  for (const { name, node } of nodes) {
    const few = await made(node, 3);
    assert.ok(few >= 1, `${name}: the trace shows the program's start`);
    assert.equal(await made(node, 300), few, name);
  }
});

const itself = "the caller's child is the program itself where Node can become it";
test(itself, { skip, timeout: 60_000 }, async (t) => {
  const vop = await stubVop(t);
  vop.fault('seed', { hang: true, stdout: 'partial' });
  const program = realpathSync(vop.program);
  for (const { name, node, becomes } of nodes) {
    for (const prelude of ['', 'X=$(printf \'\\377\'); export X;']) {
      const caller = spawn('/bin/sh', ['-c', `${prelude} exec "$0" "$@"`, bin, ...seed], {
        env: { ...vop.env, PATH: `${dirname(node)}:${vop.env.PATH}` },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      t.after(() => caller.kill('SIGKILL'));
      const [answer] = await once(caller.stdout, 'data');
      assert.equal(answer.toString(), 'partial\n');
      const exe = readlinkSync(`/proc/${caller.pid}/exe`);
      assert.equal(exe, becomes ? program : realpathSync(node), `${name} ${prelude}`);
      caller.kill('SIGKILL');
      assert.deepEqual(await once(caller, 'exit'), [null, 'SIGKILL']);
      assert.deepEqual(await leftRunning(vop.dir), [], `${name} ${prelude}`);
    }
  }
});

// A copy of the package whose program is something the system cannot start: the command says so
// and ends as the shell does for such a command, never by Node's abort with its core.
const notAProgram = 'a program that cannot be started is reported, with no core of Node';
test(notAProgram, { skip, timeout: 60_000 }, async (t) => {
  const vop = await stubVop(t);
  const copy = mkdtempSync(join(tmpdir(), 'stub-vop-package-'));
  t.after(() => rmSync(copy, { recursive: true, force: true }));
  for (const file of ['program.cjs', 'bin']) {
    cpSync(join(packageDir, file), join(copy, file), { recursive: true });
  }
  const program = join(copy, 'programs', `linux-${process.arch}`, 'stub-vop');
  mkdirSync(dirname(program), { recursive: true });
  const bytes = readFileSync(vop.program);
  const cases = [
    ['a directory', () => mkdirSync(program)],
    ['its first bytes only', () => writeFileSync(program, bytes.subarray(0, 7), { mode: 0o755 })],
    ['another kind of file', () => writeFileSync(program, '\0'.repeat(4096), { mode: 0o755 })],
    ['its mode lost', () => writeFileSync(program, bytes, { mode: 0o644 })],
  ];
  const command = join(copy, 'bin', 'stub-vop');
  for (const [what, make] of cases) {
    rmSync(program, { recursive: true, force: true });
    make();
    for (const { name, node } of nodes) {
      const { status, signal, stderr, left } = await run(t, vop, command, seed, { node });
      const label = `${name}: ${what}`;
      assert.deepEqual([status, signal, left], [126, null, []], `${label}: ${stderr}`);
      assert.match(stderr, /stub-vop/, label);
    }
  }
});
