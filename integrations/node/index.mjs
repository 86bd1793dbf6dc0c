// The package's program, and a helper that gives a node:test test everything it needs to run
// software that drives `vop` against stub-vop: `vop` first on PATH, a handshake directory of
// its own with the call log on, the event handshake, fault files and the call log's records.
import { spawn as spawnChild } from 'node:child_process';
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  readFileSync,
  renameSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import program from './program.cjs';

export const programPath = program.programPath;

// The names of fault-<command>: one for each command the program answers.
export const commands = Object.freeze([
  'bind',
  'seed',
  'listen',
  'poll',
  'list',
  'send',
  'follow',
  'digest',
  'after',
]);

const kMaxDelayMs = 86_400_000;
// How long a program left running after its test has to end on SIGTERM before it is killed.
const kGraceMs = 1000;

function checkCommand(command) {
  if (!commands.includes(command)) {
    throw new TypeError(
      `stub-vop: no command ${JSON.stringify(command)}; the commands are ${commands.join(', ')}`,
    );
  }
}

function checkInteger(name, value, max) {
  if (!Number.isInteger(value) || value < 0 || value > max) {
    throw new RangeError(`stub-vop: ${name} must be a whole number from 0 to ${max}, not ${value}`);
  }
}

function lines(name, value) {
  const list = typeof value === 'string' ? [value] : value;
  if (!Array.isArray(list) || list.some((text) => typeof text !== 'string')) {
    throw new TypeError(`stub-vop: ${name} must be a string or an array of strings`);
  }
  for (const text of list) {
    // The file holds one line per text, so a line break would end it early.
    if (/[\r\n]/.test(text)) {
      throw new RangeError(
        `stub-vop: ${name} text cannot hold a line break: ${JSON.stringify(text)}`,
      );
    }
  }
  return list;
}

// The content of a fault file, checked here so that a mistake fails the test that made it
// rather than a run of the program inside the software under test.
function faultText(options) {
  const { status = 1, stdout = [], stderr = [], delayMs, hang = false, once = false } = options;
  const known = new Set(['status', 'stdout', 'stderr', 'delayMs', 'hang', 'once']);
  for (const key of Object.keys(options)) {
    if (!known.has(key)) throw new TypeError(`stub-vop: fault has no option ${key}`);
  }
  checkInteger('status', status, 255);
  let text = `status ${status}\n`;
  if (delayMs !== undefined) {
    checkInteger('delayMs', delayMs, kMaxDelayMs);
    text += `delay ${delayMs}\n`;
  }
  for (const line of lines('stdout', stdout)) text += `stdout ${line}\n`;
  for (const line of lines('stderr', stderr)) text += `stderr ${line}\n`;
  if (hang) text += 'hang\n';
  if (once) text += 'once\n';
  return text;
}

let serial = 0;

// Written under a name of its own and renamed into place, so that a run of the program in
// progress sees the whole file or none of it.
function writeAtomically(dir, name, text) {
  const temporary = join(dir, `.${name}.${process.pid}.${serial++}`);
  writeFileSync(temporary, text);
  renameSync(temporary, join(dir, name));
}

export async function stubVop(t) {
  const programFile = programPath();
  const root = await mkdtemp(join(tmpdir(), 'stub-vop-'));
  const children = new Set();
  // SIGTERM first, so that a program that starts others of its own (a launcher, the software
  // under test) can end them too.
  t.after(async () => {
    await Promise.all(
      [...children].map(
        (child) =>
          new Promise((ended) => {
            if (child.exitCode !== null || child.signalCode !== null) return ended();
            const stubborn = setTimeout(() => child.kill('SIGKILL'), kGraceMs);
            child.once('exit', () => {
              clearTimeout(stubborn);
              ended();
            });
            child.kill('SIGTERM');
          }),
      ),
    );
    await rm(root, { recursive: true, force: true, maxRetries: 5 });
  });

  const dir = join(root, 'handshake');
  const binDir = join(root, 'bin');
  mkdirSync(dir);
  mkdirSync(binDir);
  // The log is on only while this file exists.
  const log = join(dir, 'calls.jsonl');
  writeFileSync(log, '');
  if (process.platform === 'win32') {
    copyFileSync(programFile, join(binDir, 'vop.exe'));
  } else {
    symlinkSync(programFile, join(binDir, 'vop'));
  }
  const pathKey =
    Object.keys(process.env).find((key) => key.toUpperCase() === 'PATH') ?? 'PATH';
  const env = {
    ...process.env,
    [pathKey]: binDir + delimiter + (process.env[pathKey] ?? ''),
    STUB_VOP_DIR: dir,
  };

  function spawn(file, args = [], options = {}) {
    const child = spawnChild(file, args, { env, ...options });
    children.add(child);
    return child;
  }

  return {
    dir,
    binDir,
    program: programFile,
    env,
    arm: () => writeFileSync(join(dir, 'emit-event'), ''),
    fired: () => existsSync(join(dir, 'event-emitted')),
    rearm: () => rmSync(join(dir, 'event-emitted'), { force: true }),
    calls() {
      const records = [];
      readFileSync(log, 'utf8')
        .split('\n')
        .forEach((line, index) => {
          if (line === '') return;
          try {
            records.push(JSON.parse(line));
          } catch {
            process.emitWarning(`${log}:${index + 1}: damaged line skipped`, {
              code: 'STUB_VOP_DAMAGED_CALL',
            });
          }
        });
      return records;
    },
    fault(command, options = {}) {
      checkCommand(command);
      writeAtomically(dir, `fault-${command}`, faultText(options));
    },
    clearFault(command) {
      checkCommand(command);
      rmSync(join(dir, `fault-${command}`), { force: true });
    },
    spawn,
    // Runs `vop` to its end, found by name on the environment's PATH as the software under test
    // finds it; its input is `input` and then closed, so that `send` answers.
    run(args, { input } = {}) {
      return new Promise((done, failed) => {
        const child = spawn('vop', args, { stdio: 'pipe' });
        const stdout = [];
        const stderr = [];
        child.stdout.on('data', (chunk) => stdout.push(chunk));
        child.stderr.on('data', (chunk) => stderr.push(chunk));
        child.on('error', failed);
        child.on('close', (status, signal) =>
          done({
            status,
            signal,
            stdout: Buffer.concat(stdout).toString(),
            stderr: Buffer.concat(stderr).toString(),
          }),
        );
        // A program that ended before reading its input closes the pipe under this write.
        child.stdin.on('error', () => {});
        child.stdin.end(input);
      });
    },
  };
}
