// The package's program, and a helper that gives a test everything it needs to run software
// that drives `vop` against stub-vop: `vop` first on PATH, a handshake directory of its own with
// the call log on, the event handshake, fault files and the call log's records.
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
// prettier-ignore
export const commands = Object.freeze(["bind", "seed", "listen", "poll", "list", "send", "follow", "digest", "after"]);

// The keys that a fault file's lines start with.
// prettier-ignore
export const faultKeys = Object.freeze(["status", "stdout", "stderr", "delay", "hang", "once", "then", "times", "reply", "signal", "when", "on-term"]);

// The signals that an answer can end its run with, by the names the fault file gives them.
// prettier-ignore
export const signals = Object.freeze(["HUP", "INT", "QUIT", "ILL", "ABRT", "BUS", "FPE", "KILL", "USR1", "SEGV", "USR2", "PIPE", "ALRM", "TERM"]);

const kMaxDelayMs = 86_400_000;
const kMaxTimes = 1_000_000;
const kMaxWord = 1_000_000;
// How long a program left running after its test has to end on SIGTERM before it is killed.
const kGraceMs = 1000;

function checkCommand(command) {
  if (!commands.includes(command)) {
    throw new TypeError(
      `stub-vop: no command ${JSON.stringify(command)}; the commands are ${commands.join(', ')}`,
    );
  }
}

function checkInteger(name, value, min, max) {
  if (!Number.isInteger(value) || value < min || value > max) {
    throw new RangeError(
      `stub-vop: ${name} must be a whole number from ${min} to ${max}, not ${value}`,
    );
  }
}

function checkBoolean(name, value) {
  if (typeof value !== 'boolean') {
    throw new TypeError(`stub-vop: ${name} must be true or false, not ${value}`);
  }
}

function checkKeys(name, object, known) {
  if (object === null || typeof object !== 'object' || Array.isArray(object)) {
    throw new TypeError(`stub-vop: ${name} must be an object`);
  }
  for (const key of Object.keys(object)) {
    if (!known.includes(key)) throw new TypeError(`stub-vop: ${name} has no option ${key}`);
  }
}

// The file holds one line per text, so a line break would end it early.
function checkText(name, text) {
  if (typeof text !== 'string') throw new TypeError(`stub-vop: ${name} must be a string`);
  if (/[\r\n]/.test(text)) {
    throw new RangeError(
      `stub-vop: ${name} text cannot hold a line break: ${JSON.stringify(text)}`,
    );
  }
}

function texts(name, value) {
  const list = typeof value === 'string' ? [value] : value;
  if (!Array.isArray(list) || list.some((text) => typeof text !== 'string')) {
    throw new TypeError(`stub-vop: ${name} must be a string or an array of strings`);
  }
  for (const text of list) checkText(name, text);
  return list;
}

// One item of an answer's lines: { stdout: text }, { stderr: text } or { delayMs: ms }.
function itemLine(name, item) {
  const keys = item !== null && typeof item === 'object' ? Object.keys(item) : [];
  if (keys.length !== 1 || !['stdout', 'stderr', 'delayMs'].includes(keys[0])) {
    throw new TypeError(
      `stub-vop: ${name} must be one of { stdout: text }, { stderr: text }, { delayMs: ms }`,
    );
  }
  const [key] = keys;
  if (key === 'delayMs') {
    checkInteger(`${name} delayMs`, item.delayMs, 0, kMaxDelayMs);
    return `delay ${item.delayMs}`;
  }
  checkText(`${name} ${key}`, item[key]);
  return `${key} ${item[key]}`;
}

function signalName(name, signal) {
  const bare = typeof signal === 'string' ? signal.replace(/^SIG/, '') : '';
  if (!signals.includes(bare)) {
    throw new RangeError(
      `stub-vop: ${name} signal ${JSON.stringify(signal)} is not one of ${signals.join(' ')}` +
        ' (with or without SIG)',
    );
  }
  return bare;
}

const kAnswerKeys = ['status', 'lines', 'reply', 'signal', 'hang', 'times'];

// One answer's lines: its status and count, its text lines and delays in the order given, then
// how it ends.
function answerLines(name, answer) {
  for (const key of ['stdout', 'stderr', 'delayMs']) {
    if (answer !== null && typeof answer === 'object' && key in answer) {
      throw new TypeError(
        `stub-vop: ${name} has no option ${key}: an answer's lines are lines: [{ ${key}: ... }]`,
      );
    }
  }
  checkKeys(name, answer, kAnswerKeys);
  const { status, lines = [], reply = false, signal, hang = false, times } = answer;
  const head = [];
  if (status !== undefined) {
    checkInteger(`${name} status`, status, 0, 255);
    head.push(`status ${status}`);
  }
  if (times !== undefined) {
    checkInteger(`${name} times`, times, 1, kMaxTimes);
    head.push(`times ${times}`);
  }
  if (!Array.isArray(lines)) throw new TypeError(`stub-vop: ${name} lines must be an array`);
  const text = lines.map((item, index) => itemLine(`${name} line ${index + 1}`, item));
  checkBoolean(`${name} reply`, reply);
  checkBoolean(`${name} hang`, hang);
  const end = reply ? ['reply'] : [];
  if (signal !== undefined) {
    if (hang) throw new TypeError(`stub-vop: ${name} cannot both hang and end by a signal`);
    end.push(`signal ${signalName(name, signal)}`);
  }
  if (hang) end.push('hang');
  if (head.length + text.length + end.length === 0) {
    throw new TypeError(
      `stub-vop: ${name} is empty: give it a status, lines, reply, signal, hang or times`,
    );
  }
  return [...head, ...text, ...end];
}

// The options of one answer given with the fault itself, where `stdout`, `stderr` and `delayMs`
// may stand for its lines: the delay first, then the standard output's lines, then standard
// error's. Its status is always written: 1 unless it says otherwise, or 0 with `reply`.
function inlineAnswerLines(options) {
  const { stdout, stderr, delayMs, lines, ...answer } = options;
  if (lines !== undefined && [stdout, stderr, delayMs].some((value) => value !== undefined)) {
    throw new TypeError('stub-vop: fault takes lines, or stdout, stderr and delayMs, not both');
  }
  const items = lines ?? [
    ...(delayMs === undefined ? [] : [{ delayMs }]),
    ...texts('stdout', stdout ?? []).map((text) => ({ stdout: text })),
    ...texts('stderr', stderr ?? []).map((text) => ({ stderr: text })),
  ];
  const status = answer.status ?? (answer.reply === true ? 0 : 1);
  return answerLines('fault', { ...answer, status, lines: items });
}

function whenLines(when) {
  if (when === null || typeof when !== 'object' || Array.isArray(when)) {
    throw new TypeError('stub-vop: when must be an object of word numbers and texts');
  }
  return Object.entries(when).map(([word, text]) => {
    if (!/^[0-9]+$/.test(word)) {
      throw new RangeError(`stub-vop: when's keys are word numbers, not ${JSON.stringify(word)}`);
    }
    checkInteger('when word', Number(word), 1, kMaxWord);
    checkText(`when ${word}`, text);
    return `when ${Number(word)} ${text}`;
  });
}

// The content of a fault file, checked here so that a mistake fails the test that made it
// rather than a run of the program inside the software under test.
const kFaultOptions = ['answers', 'when', 'once', 'stdout', 'stderr', 'delayMs', ...kAnswerKeys];

function faultText(options) {
  checkKeys('fault', options, kFaultOptions);
  const { answers, when = {}, once = false, ...inline } = options;
  checkBoolean('once', once);
  let list;
  if (answers === undefined) {
    list = [inlineAnswerLines(inline)];
  } else {
    const mixed = Object.keys(inline);
    if (mixed.length > 0) {
      throw new TypeError(
        `stub-vop: fault takes answers or the options of one answer, not both: ${mixed.join(', ')}`,
      );
    }
    if (!Array.isArray(answers) || answers.length === 0) {
      throw new TypeError('stub-vop: answers must be an array of one answer or more');
    }
    list = answers.map((answer, index) => answerLines(`answer ${index + 1}`, answer));
  }
  if (once) list.at(-1).push('once');
  const lines = [
    ...whenLines(when),
    ...list.flatMap((answer, index) => (index ? ['then', ...answer] : answer)),
  ];
  return lines.map((line) => `${line}\n`).join('');
}

let serial = 0;

// Written under a name of its own and renamed into place, so that a run of the program in
// progress sees the whole file or none of it.
function writeAtomically(dir, name, text) {
  const temporary = join(dir, `.${name}.${process.pid}.${serial++}`);
  writeFileSync(temporary, text);
  renameSync(temporary, join(dir, name));
}

// Why a test that needs the program is to be skipped: only where it is missing and
// STUB_VOP_MISSING=skip says so; false otherwise, so that a missing program fails the test.
export function skipIfMissing() {
  if (process.env.STUB_VOP_MISSING !== 'skip') return false;
  try {
    programPath();
    return false;
  } catch (error) {
    return error.message;
  }
}

function hookOf(t) {
  if (typeof t?.after === 'function') return (fn) => t.after(fn);
  // Vitest's test context.
  if (typeof t?.onTestFinished === 'function') return (fn) => t.onTestFinished(fn);
  throw new TypeError(
    "stub-vop: stubVop(t) takes a test context with after(fn) (node:test's) or onTestFinished(fn)",
  );
}

export async function stubVop(t) {
  const after = t === undefined ? undefined : hookOf(t);
  let programFile;
  try {
    programFile = programPath();
  } catch (error) {
    if (process.env.STUB_VOP_MISSING !== 'skip') {
      throw new Error(`${error.message} (STUB_VOP_MISSING=skip skips the tests that need it)`);
    }
    // A skip() that ends the test, as Vitest's does, skips it here. node:test's only marks it
    // and lets it go on, so there the test is to be skipped before it starts.
    t?.skip?.(error.message);
    throw new Error(
      `${error.message} (under node:test: test(name, { skip: skipIfMissing() }, fn))`,
    );
  }
  const root = await mkdtemp(join(tmpdir(), 'stub-vop-'));
  const children = new Set();
  let refusalsExpected = false;
  let closing;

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
  const pathKey = Object.keys(process.env).find((key) => key.toUpperCase() === 'PATH') ?? 'PATH';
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

  function calls() {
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
  }

  // Ends every program still running (SIGTERM first, so that a program that starts others of
  // its own, a launcher or the software under test, can end them too), removes both
  // directories, and fails if a run was refused that the test did not expect.
  async function finish() {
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
    let refused = [];
    if (!refusalsExpected && existsSync(log)) {
      refused = calls().filter((call) => call.refused === true);
    }
    await rm(root, { recursive: true, force: true, maxRetries: 5 });
    if (refused.length > 0) {
      const args = refused.map((call) => JSON.stringify(call.args)).join(', ');
      throw new Error(
        `stub-vop: vop refused ${refused.length === 1 ? 'a run' : `${refused.length} runs`}: ` +
          `${args}; a test that expects refusals calls expectRefusals()`,
      );
    }
  }

  const close = () => (closing ??= finish());
  after?.(close);

  return {
    dir,
    binDir,
    program: programFile,
    env,
    arm: () => writeFileSync(join(dir, 'emit-event'), ''),
    fired: () => existsSync(join(dir, 'event-emitted')),
    rearm: () => rmSync(join(dir, 'event-emitted'), { force: true }),
    calls,
    fault(command, options = {}) {
      checkCommand(command);
      writeAtomically(dir, `fault-${command}`, faultText(options));
    },
    clearFault(command) {
      checkCommand(command);
      rmSync(join(dir, `fault-${command}`), { force: true });
    },
    expectRefusals() {
      refusalsExpected = true;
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
    close,
    [Symbol.asyncDispose]: close,
  };
}
