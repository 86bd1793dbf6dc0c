'use strict';
// Where the package keeps its native programs, and the launcher that bin/stub-vop, the
// package's command, runs one with.
const {
  accessSync,
  closeSync,
  constants: fsConstants,
  existsSync,
  openSync,
  readFileSync,
  readSync,
} = require('node:fs');
const { join } = require('node:path');
const { spawn } = require('node:child_process');
const { constants } = require('node:os');
const { isUtf8 } = require('node:buffer');

// The Linux programs are static, so one for each processor serves every distribution; the
// macOS ones load only the system's own library and run on macOS 11 and later.
const programs = {
  'linux-x64': 'linux-x64/stub-vop',
  'linux-arm64': 'linux-arm64/stub-vop',
  'win32-x64': 'win32-x64/stub-vop.exe',
  'darwin-arm64': 'darwin-arm64/stub-vop',
  'darwin-x64': 'darwin-x64/stub-vop',
};

function programPath() {
  const platform = `${process.platform}-${process.arch}`;
  const file = programs[platform];
  if (file === undefined) {
    throw new Error(
      `stub-vop: no program for ${platform}; there are programs for ` +
        `${Object.keys(programs).join(', ')}`,
    );
  }
  const path = join(__dirname, 'programs', file);
  if (!existsSync(path)) {
    throw new Error(`stub-vop: the program for ${platform} is missing: ${path}`);
  }
  return path;
}

// The words of a NUL-terminated list, as /proc gives them.
function words(list) {
  const found = [];
  for (let start = 0, end; (end = list.indexOf(0, start)) !== -1; start = end + 1) {
    found.push(list.subarray(start, end));
  }
  return found;
}

// Linux only: this process's arguments and environment as the bytes it was given, where some of
// them are not UTF-8, which Node's own copies (strings) have turned into U+FFFD; null where those
// copies are exact, or the bytes cannot be read.
function givenBytes() {
  if (process.platform !== 'linux') return null;
  let cmdline;
  let environ;
  try {
    cmdline = words(readFileSync('/proc/self/cmdline'));
    environ = words(readFileSync('/proc/self/environ'));
  } catch {
    return null;
  }
  // The arguments after the script's path are the last words, whatever options node was given.
  const count = process.argv.length - 2;
  if (cmdline.length < count) return null;
  const args = cmdline.slice(cmdline.length - count);
  // An entry without a name cannot be passed on to a program by name.
  const env = environ.filter((entry) => entry.indexOf(0x3d) > 0);
  if (args.every(isUtf8) && env.every(isUtf8)) return null;
  const same = (word, i) => !isUtf8(word) || word.toString() === process.argv[2 + i];
  return args.every(same) ? { args, env } : null;
}

// A word that the shell's printf turns back into its bytes: `\` and `%` doubled, a leading
// `-` and every byte of a word that is not UTF-8 past ASCII as an octal escape.
function escaped(bytes) {
  if (isUtf8(bytes)) return bytes.toString().replace(/[\\%]/g, '$&$&').replace(/^-/, '\\055');
  let text = '';
  for (const byte of bytes) {
    const char = String.fromCharCode(byte);
    if (byte >= 0x80 || (char === '-' && text === '')) {
      text += `\\${byte.toString(8).padStart(3, '0')}`;
    } else {
      text += char === '\\' || char === '%' ? char + char : char;
    }
  }
  return text;
}

// The shell's part that turns its words back into bytes, each in its place; a command
// substitution drops trailing line feeds, so each word is given a dot to keep them.
const kDecode = 'for word do word=$(printf "$word."); set -- "$@" "${word%.}"; shift; done;';

// The room the system gives an exec for its arguments and environment together.
function argumentRoom() {
  if (process.platform !== 'linux') return 1024 * 1024;
  try {
    const limits = readFileSync('/proc/self/limits', 'latin1');
    const stack = /^Max stack size\s+(\S+)/m.exec(limits)[1];
    const quarter = stack === 'unlimited' ? Infinity : Math.floor(Number(stack) / 4);
    return Math.max(128 * 1024, Math.min(6 * 1024 * 1024, quarter));
  } catch {
    return 128 * 1024;
  }
}

// Whether an exec of `words` (strings or bytes) fits that room, and each word the room for one
// word on Linux. Node ends with SIGABRT, and a core, where its exec fails, so none is tried that
// would fail this way.
function fits(words) {
  let room = 0;
  for (const word of words) {
    const size = Buffer.byteLength(word) + 1;
    if (process.platform === 'linux' && size > 128 * 1024) return false;
    room += size + 8;
  }
  return room <= argumentRoom();
}

// How the program is started with exactly the bytes this process was given: a shell turns the
// escaped words back into bytes and runs `env`, which clears the environment the shell may have
// added to (PWD) and sets each entry as it was; the program's path has no `=`, so `env` takes it
// for the command. Null where the strings are exact, or that way is not there.
function exactly(program) {
  const bytes = givenBytes();
  if (bytes === null || program.includes('=')) return null;
  if (!existsSync('/bin/sh') || !existsSync('/usr/bin/env')) return null;
  const words = [...bytes.env, Buffer.from(program), ...bytes.args].map(escaped);
  return { words, run: '/usr/bin/env -i -- "$@"' };
}

// On POSIX systems the program is started through a shell that ties it to this process's
// life: a kill that cannot be passed on (SIGKILL, as a harness's time-out sends) would otherwise
// end this process alone and leave the program running, holding the harness's pipes open. The
// shell starts a guard in the background and then becomes the program (exec, so the program is
// this process's child, with its own status and signal). The guard waits on a pipe from this
// process, which ends when this process does, however it ends; it then kills the program, which
// has the shell's pid, unless it was told first that the program has ended. A kill of this
// process at any moment, even before the program starts, reaches the program this way.
const kGuard =
  "{ trap '' HUP INT QUIT TERM; read ended <&3 || kill -KILL $$; } </dev/null >/dev/null 2>&1 &";

function start(program, args) {
  if (process.platform === 'win32' || !existsSync('/bin/sh')) {
    return { child: spawn(program, args, { stdio: 'inherit' }), release() {} };
  }
  const exact = exactly(program);
  const [script, words, env] = exact
    ? [`${kDecode} ${kGuard} exec ${exact.run} 3<&-`, ['sh', ...exact.words], {}]
    : [`${kGuard} exec "$0" "$@" 3<&-`, [program, ...args], process.env];
  const child = spawn('/bin/sh', ['-c', script, ...words], {
    stdio: ['inherit', 'inherit', 'inherit', 'pipe'],
    env,
  });
  const guard = child.stdio[3];
  guard.on('error', () => {});
  return {
    child,
    // The program's pid is free again from here on; another process could take it only once
    // pids have gone round their whole range, in the moment before this line reaches the guard.
    release: () => guard.end('ended\n'),
  };
}

// The signals whose default action writes a core: this process never ends by one of them, as a
// core of Node could be written where the program wrote none.
const kCores = new Set([
  'SIGQUIT',
  'SIGILL',
  'SIGTRAP',
  'SIGABRT',
  'SIGIOT',
  'SIGBUS',
  'SIGEMT',
  'SIGFPE',
  'SIGSEGV',
  'SIGSYS',
  'SIGXCPU',
  'SIGXFSZ',
]);

const ignore = () => {};

// Ends this process as the program ended by `signal`: by the same signal where that writes no
// core, else with the shell's status for it, 128 plus its number.
function endBy(signal) {
  const status = 128 + (constants.signals[signal] ?? 0);
  if (process.platform !== 'win32' && !kCores.has(signal)) {
    // A listener set and taken off again leaves the signal's default action, also where Node
    // ignores it (SIGPIPE) or has its own (SIGUSR1 opens its inspector).
    try {
      process.on(signal, ignore);
      process.off(signal, ignore);
    } catch {
      // SIGKILL and SIGSTOP take no listener, and keep their default action.
    }
    process.kill(process.pid, signal);
  } else if (process.platform === 'win32') {
    process.kill(process.pid, signal);
  }
  process.exitCode = status;
}

// Runs the program with this process's streams and ends as it ended: the same status, or the
// same signal, passed on to it while it runs so that a harness's kill reaches it.
function guarded(program) {
  const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT'].filter(
    (signal) => process.platform !== 'win32' || signal !== 'SIGQUIT',
  );
  // Taken over before the program starts: a kill that came between its start and this would
  // end the launcher alone and leave the program running. Node runs the handlers from its event
  // loop, so none runs before `child` is set.
  const forward = (signal) => child.kill(signal);
  for (const signal of forwarded) process.on(signal, forward);
  const { child, release } = start(program, process.argv.slice(2));
  child.on('error', (error) => {
    process.stderr.write(`stub-vop: cannot start ${program}: ${error.message}\n`);
    process.exitCode = 1;
  });
  child.on('exit', (status, signal) => {
    release();
    for (const name of forwarded) process.off(name, forward);
    if (signal === null) {
      process.exitCode = status;
    } else {
      endBy(signal);
    }
  });
}

// Where Node can replace its own process (Linux and macOS, Node 22.15 and later), this process
// becomes the program: the caller's child is the program itself, with nothing in between.
// A Node that throws where the exec fails, rather than abort, goes on to start the program as a
// child, whose start says why.
function become(program) {
  const exact = exactly(program);
  try {
    if (exact !== null) {
      const words = ['sh', '-c', `${kDecode} exec ${exact.run}`, 'sh', ...exact.words];
      if (fits(words)) process.execve('/bin/sh', words, {});
    }
    const args = [program, ...process.argv.slice(2)];
    const env = Object.entries(process.env).map(([name, value]) => `${name}=${value}`);
    if (fits([...args, ...env])) process.execve(program, args, process.env);
  } catch {
    // As where it does not fit.
  }
}

// How the programs of this system begin: ELF, or Mach-O (one architecture, or several), and a
// header at least as long as that.
const kProgramStarts = {
  linux: [[0x7f, 0x45, 0x4c, 0x46]],
  darwin: [
    [0xcf, 0xfa, 0xed, 0xfe],
    [0xca, 0xfe, 0xba, 0xbe],
  ],
};
const kHeader = 64;

// Whether the system can start `program`: executable, and a file that begins as its programs
// do. A directory or other bytes in its place (a copy cut short) would make process.execve fail,
// and Node end with SIGABRT and a core.
function startable(program) {
  let fd;
  try {
    accessSync(program, fsConstants.X_OK);
    fd = openSync(program, 'r');
    const head = Buffer.alloc(kHeader);
    if (readSync(fd, head, 0, kHeader, 0) < kHeader) return false;
    return (kProgramStarts[process.platform] ?? []).some((start) =>
      start.every((byte, i) => head[i] === byte),
    );
  } catch {
    return false;
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
}

function launch() {
  let program;
  try {
    program = programPath();
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
    process.exitCode = 1;
    return;
  }
  // Where the program cannot be run (its mode lost in a copy, something else in its place) or
  // its words do not fit, it is started as a child, whose start fails with the reason.
  const runnable = process.platform !== 'win32' && typeof process.execve === 'function';
  if (runnable && startable(program)) become(program);
  guarded(program);
}

module.exports = { programPath, launch, platforms: Object.keys(programs) };
