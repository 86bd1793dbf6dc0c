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

// A list of words kept as one run of bytes, `bytes`, the words with a NUL between each two, and
// whether it has none (`empty`), which an empty word alone would give the same bytes.
const list = (words) => ({ bytes: Buffer.from(words.join('\0')), empty: words.length === 0 });

// Its words as strings, where it is UTF-8.
const strings = ({ bytes, empty }) => (empty ? [] : bytes.toString().split('\0'));

// What this process was given to pass on: the arguments after the script's path and the
// environment's entries, as lists, and whether all of them are UTF-8. On Linux they are the
// bytes this process was started with, read from /proc: Node's own copies (strings) hold a byte
// that is not UTF-8 as U+FFFD. Elsewhere, or where those cannot be read, they are Node's strings.
// Each list is handled as one run of bytes, never word by word, so that thousands of words or
// entries cost no more than a few calls.
function given() {
  const args = process.argv.slice(2);
  const own = () => {
    const env = Object.entries(process.env).map(([name, value]) => `${name}=${value}`);
    return { args: list(args), env: list(env), utf8: true };
  };
  if (process.platform !== 'linux') return own();
  let cmdline;
  let environ;
  try {
    cmdline = readFileSync('/proc/self/cmdline');
    environ = readFileSync('/proc/self/environ');
  } catch {
    return own();
  }
  // The arguments after the script's path are the last words, whatever options node was given.
  // Their bytes are those of Node's strings where they are UTF-8.
  const words = cmdline.toString('latin1').split('\0');
  words.pop();
  if (words.length < args.length) return own();
  const last = words.slice(words.length - args.length);
  const end = cmdline.length - 1;
  const tail = args.length === 0 ? 0 : last.join('\0').length + 1;
  const passed = { bytes: cmdline.subarray(end + 1 - tail, end), empty: args.length === 0 };
  const agree = isUtf8(passed.bytes)
    ? passed.bytes.toString() === args.join('\0')
    : last.every((word, i) => {
        const bytes = Buffer.from(word, 'latin1');
        return !isUtf8(bytes) || bytes.toString() === args[i];
      });
  if (!agree) return own();
  // An entry without a name (no `=`, or one first) cannot be passed on to a program by name.
  let entries = environ.subarray(0, environ.at(-1) === 0 ? -1 : environ.length);
  const text = entries.toString('latin1');
  if (/(?:^|\0)(?:=|[^=\0]*(?:\0|$))/.test(text)) {
    const named = text.split('\0').filter((entry) => entry.indexOf('=') > 0);
    entries = Buffer.from(named.join('\0'), 'latin1');
  }
  const env = { bytes: entries, empty: entries.length === 0 };
  return { args: passed, env, utf8: isUtf8(passed.bytes) && isUtf8(entries) };
}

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

// The room an exec of `words` (strings or bytes) takes, or Infinity where a word is past the
// room for one word on Linux.
function room(words) {
  let taken = 0;
  for (const word of words) {
    const size = Buffer.byteLength(word) + 1;
    if (process.platform === 'linux' && size > 128 * 1024) return Infinity;
    taken += size + 8;
  }
  return taken;
}

// Whether an exec of `words` fits the room. Node ends with SIGABRT, and a core, where its exec
// fails, so none is tried that would fail this way.
const fits = (words) => room(words) <= argumentRoom();

// A shell drops the entries whose names are not shell names (`A-B`, `C.D`) and adds PWD, so the
// program is started through `env -i`, which sets each entry as it was given and no other. The
// first of its words without `=` is the command: a program whose path holds `=` is started
// through `nice -n 0`, which changes nothing.
const kShell = '/bin/sh';
const kEnv = '/usr/bin/env';
const kNices = ['/usr/bin/nice', '/bin/nice'];
const kExec = `exec ${kEnv} -i -- "$@"`;

// The words as the shell's `printf %b` gives them back, each inside single quotes and a space
// between each two: `\` doubled, a `'` closed and reopened around a double-quoted one, and in a
// stretch that is not UTF-8 every byte past ASCII as an octal escape, five bytes for one.
// Stretches of 4 KiB at most, cut between characters, keep the escapes to the stretches that
// need them. Written as the arguments of one `printf %b`, each 64 KiB at most.
const kQuote = `'"'"'`;
const kOctal = Array.from({ length: 256 }, (_, byte) => `\\0${byte.toString(8)}`);
const kStretch = 4096;
const kChunk = 64 * 1024;

function printfWords(lists) {
  const chunks = [];
  let chunk = '';
  let size = 0;
  const put = (piece, length) => {
    if (size + length > kChunk) {
      chunks.push(chunk);
      chunk = '';
      size = 0;
    }
    chunk += piece;
    size += length;
  };
  let first = true;
  for (const { bytes, empty } of lists) {
    if (empty) continue;
    put(first ? "'" : " '", first ? 1 : 2);
    first = false;
    for (let start = 0; start < bytes.length; ) {
      let end = Math.min(bytes.length, start + kStretch);
      for (let back = 0; back < 3 && end < bytes.length && (bytes[end] & 0xc0) === 0x80; back++) {
        end--;
      }
      const stretch = bytes.subarray(start, end);
      const utf8 = isUtf8(stretch);
      let text = stretch.toString(utf8 ? 'utf8' : 'latin1');
      text = text.replaceAll('\\', '\\\\').replaceAll("'", kQuote).replaceAll('\0', "' '");
      if (!utf8) text = text.replace(/[\x80-\xff]/g, (char) => kOctal[char.charCodeAt(0)]);
      put(text, utf8 ? Buffer.byteLength(text) : text.length);
      start = end;
    }
    put("'", 1);
  }
  chunks.push(chunk);
  return chunks;
}

// The one `printf` in a command substitution gives the words back as their bytes, all at once:
// no process for each word, and no list built again for each.
const kDecode = 'eval "set -- $(printf %b "$@")";';

// How the shell starts the program, exactly as this process was given its words: `words`, the
// shell's arguments from its name on, which `run` (after `kDecode` where it must `decode` them
// first) starts the program with, under the environment `env`. Null where the shell or `env` is
// not there, or `failure` where what was given is not UTF-8 and cannot be passed on exactly.
function throughShell(program, { args, env, utf8 }) {
  const missing = [kShell, kEnv].filter((file) => !existsSync(file));
  let command = [program];
  if (program.includes('=')) {
    const nice = kNices.find((file) => existsSync(file));
    if (nice === undefined) missing.push('nice');
    command = [nice, '-n', '0', '--', program];
  }
  if (missing.length > 0) {
    if (utf8) return null;
    return {
      failure:
        'an argument or an environment entry is not UTF-8, and its bytes reach the program ' +
        `only through ${kShell} and ${kEnv}${command.length > 1 ? ' and nice' : ''}; ` +
        `missing: ${missing.join(', ')}`,
    };
  }
  const words = utf8
    ? [...strings(env), ...command, ...strings(args)]
    : printfWords([env, list(command), args]);
  return { decode: !utf8, run: kExec, words: ['sh', ...words], env: {} };
}

// A program that the system cannot start is left to the shell's own exec, which says why and
// ends as a shell does for such a command (126); `env` would take some of them for scripts.
function unstartable(program, { args }) {
  if (!existsSync(kShell)) return null;
  const words = [program, ...strings(args)];
  return { decode: false, run: 'exec "$0" "$@"', words, env: process.env };
}

// The command's own failure where it cannot pass on what it was given exactly: one line, and
// the status of the program's own failure report.
function fail(reason) {
  process.stderr.write(`stub-vop: ${reason}\n`);
  process.exitCode = 101;
}

// The failure where the shell's words do not fit the room an exec has.
function tooLong({ decode, words }) {
  const taken = `${room(words)} bytes, past the ${argumentRoom()} that the system gives an exec`;
  if (!decode) return `the arguments and environment take ${taken}`;
  return (
    'the arguments and environment cannot reach the program byte for byte: escaped for the ' +
    `shell that passes them on (five bytes for a byte that is not UTF-8) they take ${taken}`
  );
}

// On POSIX systems the program is started through a shell that ties it to this process's
// life: a kill that cannot be passed on (SIGKILL, as a harness's time-out sends) would otherwise
// end this process alone and leave the program running, holding the harness's pipes open. The
// shell starts a guard in the background and then becomes the program (exec, through `env`, so
// the program is this process's child, with its own status and signal). The guard waits on a
// pipe from this process, which ends when this process does, however it ends; it then kills the
// program, which has the shell's pid, unless it was told first that the program has ended. A
// kill of this process at any moment, even before the program starts, reaches the program this
// way.
const kGuard =
  "{ trap '' HUP INT QUIT TERM; read ended <&3 || kill -KILL $$; } </dev/null >/dev/null 2>&1 &";

function start(program, given, shell) {
  if (shell === null) {
    const child = spawn(program, strings(given.args), { stdio: 'inherit' });
    return { child, release() {} };
  }
  const script = `${shell.decode ? kDecode : ''} ${kGuard} ${shell.run} 3<&-`;
  const child = spawn(kShell, ['-c', script, ...shell.words], {
    stdio: ['inherit', 'inherit', 'inherit', 'pipe'],
    env: shell.env,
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
// same signal, passed on to it while it runs so that a harness's kill reaches it. Where there is
// a shell (`shell`), the program is started through it, else as this process's child itself.
function guarded(program, given, shell) {
  if (shell !== null && !fits([kShell, '-c', kDecode + kGuard + shell.run, ...shell.words])) {
    fail(tooLong(shell));
    return;
  }
  const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT'].filter(
    (signal) => process.platform !== 'win32' || signal !== 'SIGQUIT',
  );
  let child;
  let release;
  // Taken over before the program starts: a kill that came between its start and this would
  // end the launcher alone and leave the program running. Node runs the handlers from its event
  // loop, so none runs before `child` is set.
  const forward = (signal) => child.kill(signal);
  for (const signal of forwarded) process.on(signal, forward);
  const cannot = (error) => {
    process.stderr.write(`stub-vop: cannot start ${program}: ${error.message}\n`);
    process.exitCode = 1;
  };
  try {
    ({ child, release } = start(program, given, shell));
  } catch (error) {
    // A start that Node refuses at once, rather than report as the child's error.
    for (const name of forwarded) process.off(name, forward);
    cannot(error);
    return;
  }
  child.on('error', cannot);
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
// becomes the program: the caller's child is the program itself, with nothing in between, or
// the shell that becomes it with the bytes this process was given. Gives false where the words
// that must reach the program exactly do not fit, having said so. A Node that throws where the
// exec fails, rather than abort, goes on to start the program as a child, whose start says why.
function become(program, given, shell) {
  if (!given.utf8) {
    const words = ['sh', '-c', kDecode + shell.run, ...shell.words];
    if (!fits(words)) {
      fail(tooLong(shell));
      return false;
    }
    try {
      process.execve(kShell, words, {});
    } catch {
      // The shell is started as a child instead.
    }
    return true;
  }
  const args = [program, ...process.argv.slice(2)];
  const env = Object.entries(process.env).map(([name, value]) => `${name}=${value}`);
  try {
    if (fits([...args, ...env])) process.execve(program, args, process.env);
  } catch {
    // As where it does not fit.
  }
  return true;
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
  if (process.platform === 'win32') {
    guarded(program, { args: list(process.argv.slice(2)) }, null);
    return;
  }
  const words = given();
  // Where the program cannot be run (its mode lost in a copy, something else in its place) it
  // is started as a child, whose start fails with the reason.
  if (!startable(program)) {
    guarded(program, words, unstartable(program, words));
    return;
  }
  const shell = throughShell(program, words);
  if (shell?.failure !== undefined) {
    fail(shell.failure);
    return;
  }
  // Where its words do not fit, it is started as a child too, which says so.
  if (typeof process.execve === 'function' && !become(program, words, shell)) return;
  guarded(program, words, shell);
}

module.exports = { programPath, launch, platforms: Object.keys(programs) };
