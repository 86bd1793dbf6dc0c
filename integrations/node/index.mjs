// The package's program, and a helper that gives a test everything it needs to run software
// that drives `vop` against stub-vop: `vop` first on PATH, a handshake directory of its own with
// the call log on, the event handshake, fault files, the call log's records and assertions on
// them, and a `vop` taken away. A test fails at its end on a refused run, or on a call log that
// is no longer the program's.
import { AssertionError } from 'node:assert';
import { spawn as spawnChild } from 'node:child_process';
import {
  closeSync,
  copyFileSync,
  existsSync,
  fstatSync,
  lstatSync,
  mkdirSync,
  openSync,
  readdirSync,
  readFileSync,
  readSync,
  renameSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
  writeSync,
} from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { delimiter, isAbsolute, join, resolve } from 'node:path';
import program from './program.cjs';

// A program named by the test or CI in STUB_VOP that is not there is a mistake to report, never
// a reason to skip.
class NamedProgramMissing extends Error {}

// The program the helper gives `vop`: the one STUB_VOP names (a build of your own), else the
// package's own for this platform.
export function programPath() {
  const named = process.env.STUB_VOP;
  if (!named) return program.programPath();
  const path = resolve(named);
  if (!statSync(path, { throwIfNoEntry: false })?.isFile()) {
    throw new NamedProgramMissing(`stub-vop: STUB_VOP names ${named}, which is not a file`);
  }
  return path;
}

// The names of fault-<command>: one for each command the program answers.
// prettier-ignore
export const commands = Object.freeze(["bind", "seed", "listen", "poll", "list", "send", "follow", "digest", "after"]);

// The keys that a fault file's lines start with.
// prettier-ignore
export const faultKeys = Object.freeze(["status", "stdout", "stderr", "delay", "hang", "once", "then", "times", "reply", "signal", "when", "stdout-text", "stderr-text", "stdout-bytes", "stderr-bytes", "case", "when-glob", "words", "input-contains", "on-term"]);

// The signals that an answer can end its run with, by the names the fault file gives them.
// prettier-ignore
export const signals = Object.freeze(["HUP", "INT", "QUIT", "ILL", "ABRT", "BUS", "FPE", "KILL", "USR1", "SEGV", "USR2", "PIPE", "ALRM", "TERM"]);

// How each key's value is written, as the program reads it: none, a number in a range (both
// ends included), a text, a signal's name, a word's number in a range and a text, or bytes in
// base64; and whether one answer may give the key more than once (or one case, once).
// prettier-ignore
const kGrammar = Object.freeze({ status: "number 0 255 single", stdout: "text repeated", stderr: "text repeated", delay: "number 0 86400000 repeated", hang: "none single", once: "none single", then: "none repeated", times: "number 1 1000000 single", reply: "none single", signal: "signal single", when: "word 1 1000000 repeated", "stdout-text": "text repeated", "stderr-text": "text repeated", "stdout-bytes": "base64 repeated", "stderr-bytes": "base64 repeated", case: "none repeated", "when-glob": "word 1 1000000 repeated", words: "number 1 1000000 per-case", "input-contains": "text repeated", "on-term": "termination 0 255 repeated" });

function rangeOf(key) {
  const [, low, high] = kGrammar[key].split(' ');
  return [Number(low), Number(high)];
}
const [kMinStatus, kMaxStatus] = rangeOf('status');
const [kMinDelayMs, kMaxDelayMs] = rangeOf('delay');
const [kMinTimes, kMaxTimes] = rangeOf('times');
const [kMinWord, kMaxWord] = rangeOf('when');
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
    checkInteger(`${name} delayMs`, item.delayMs, kMinDelayMs, kMaxDelayMs);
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
    checkInteger(`${name} status`, status, kMinStatus, kMaxStatus);
    head.push(`status ${status}`);
  }
  if (times !== undefined) {
    checkInteger(`${name} times`, times, kMinTimes, kMaxTimes);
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
    checkInteger('when word', Number(word), kMinWord, kMaxWord);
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
    return error instanceof NamedProgramMissing ? false : error.message;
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

// What a call pattern names, compared with a call's members: an array stands for the words,
// `args`; each word, and each member, is a value to equal or a RegExp for a text. A member the
// pattern gives as false also matches a call without it; one it gives as undefined is not
// named. Members the pattern does not name are not looked at, so that what a later version adds
// to the log breaks no test.
function checkPattern(pattern) {
  if (pattern === null || typeof pattern !== 'object') {
    throw new TypeError('stub-vop: a call pattern is an array of words or an object of members');
  }
  const members = Array.isArray(pattern)
    ? { args: pattern }
    : Object.fromEntries(Object.entries(pattern).filter(([, want]) => want !== undefined));
  if (members.args !== undefined && !Array.isArray(members.args)) {
    throw new TypeError('stub-vop: a call pattern\'s args is an array of words');
  }
  return members;
}

const matches = (value, want) =>
  want instanceof RegExp ? typeof value === 'string' && want.test(value) : Object.is(value, want);

function matchesCall(call, members) {
  return Object.entries(members).every(([member, want]) => {
    if (!(member in call)) return want === false;
    if (member !== 'args') return matches(call[member], want);
    const words = call.args;
    return words.length === want.length && want.every((word, index) => matches(words[index], word));
  });
}

const show = (value) =>
  JSON.stringify(value, (key, item) => (item instanceof RegExp ? `${item}` : item));

function showPattern(pattern) {
  const members = checkPattern(pattern);
  const text = Object.entries(members)
    .map(([member, want]) => {
      const one = (item) => (item instanceof RegExp ? `${item}` : JSON.stringify(item));
      if (member === 'args') return `[${want.map(one).join(',')}]`;
      return `${member}: ${one(want)}`;
    })
    .join(', ');
  return Object.keys(members).length === 1 && 'args' in members ? text : `{ ${text} }`;
}

function showCalls(calls) {
  if (calls.length === 0) return 'vop was not run';
  const lines = calls.map((call, index) => `  ${index + 1}. ${show(call)}`);
  return `the runs were:\n${lines.join('\n')}`;
}

const lineCount = (bytes) => bytes.toString('utf8').replace(/\n$/, '').split('\n').length;
const runs = (count) => (count === 1 ? '1 run' : `${count} runs`);
const timesText = (count) => (count === 1 ? 'once' : `${count} times`);

// The helpers made without a test context and not closed yet: at the process's exit each warns,
// naming its directory and its refused runs, and removes the directory.
const unclosed = new Set();
function closeLeftOpen() {
  for (const leftOpen of unclosed) leftOpen();
}

function track(leftOpen) {
  if (unclosed.size === 0) process.on('exit', closeLeftOpen);
  unclosed.add(leftOpen);
}

function untrack(leftOpen) {
  if (unclosed.delete(leftOpen) && unclosed.size === 0) process.off('exit', closeLeftOpen);
}

export async function stubVop(t) {
  const after = t === undefined ? undefined : hookOf(t);
  let programFile;
  try {
    programFile = programPath();
  } catch (error) {
    if (error instanceof NamedProgramMissing) throw error;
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
  // Held open to the end, so that no file put in the log's place can have its identity.
  const logHandle = openSync(log, 'r');
  const logIdentity = fstatSync(logHandle, { bigint: true });
  // What has been read of the log, and the time of its last change then: the log only ever
  // grows by the runs' lines, so anything else is the test's doing.
  let logSeen = Buffer.alloc(0);
  let logChanged = logIdentity.mtimeNs;
  let logProblem;

  const vopName = process.platform === 'win32' ? 'vop.exe' : 'vop';
  if (process.platform === 'win32') {
    copyFileSync(programFile, join(binDir, vopName));
  } else {
    symlinkSync(programFile, join(binDir, vopName));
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

  // The log's bytes as they are now, once it is known to be the file the helper made and to
  // have only grown since it was last read; otherwise what happened to it, for the end.
  function readLog() {
    const now = lstatSync(log, { bigint: true, throwIfNoEntry: false });
    if (now === undefined) {
      logProblem ??= 'was removed';
    } else if (!now.isFile() || now.ino !== logIdentity.ino || now.dev !== logIdentity.dev) {
      logProblem ??= 'was replaced by another file';
    }
    for (;;) {
      const before = fstatSync(logHandle, { bigint: true });
      const bytes = Buffer.alloc(Number(before.size));
      let read = 0;
      while (read < bytes.length) {
        const got = readSync(logHandle, bytes, read, bytes.length - read, read);
        if (got === 0) break;
        read += got;
      }
      const later = fstatSync(logHandle, { bigint: true });
      // A run that appended meanwhile: read again.
      if (later.size !== before.size || later.mtimeNs !== before.mtimeNs) continue;
      const grown = bytes.subarray(0, logSeen.length).equals(logSeen);
      const rewritten = bytes.length === logSeen.length && later.mtimeNs !== logChanged;
      if (read < bytes.length || !grown || rewritten) {
        logProblem ??= 'was truncated or written over';
      } else {
        logSeen = bytes;
        logChanged = later.mtimeNs;
      }
      return bytes.subarray(0, read);
    }
  }

  // The records of the log's bytes; a line that is not one is skipped, and given to `damaged`.
  function records(bytes, damaged) {
    const found = [];
    const lines = bytes.toString('utf8').split('\n');
    if (lines.at(-1) === '') lines.pop();
    lines.forEach((line, index) => {
      let record;
      try {
        record = JSON.parse(line);
      } catch {}
      if (record !== null && typeof record === 'object' && Array.isArray(record.args)) {
        found.push(record);
      } else {
        damaged(index + 1);
      }
    });
    return found;
  }

  function calls(pattern) {
    const members = pattern === undefined ? undefined : checkPattern(pattern);
    const all = records(readLog(), (line) =>
      process.emitWarning(`${log}:${line}: damaged line skipped`, {
        code: 'STUB_VOP_DAMAGED_CALL',
      }),
    );
    return members === undefined ? all : all.filter((call) => matchesCall(call, members));
  }

  function fail(message, actual, expected) {
    throw new AssertionError({ message: `stub-vop: ${message}`, actual, expected });
  }

  // What is wrong at the end, read from the log: its refused runs, and whatever was done to it.
  function problems() {
    const found = [];
    const bytes = readLog();
    const damaged = [];
    const all = records(bytes, (line) => damaged.push(line));
    if (!refusalsExpected) {
      const refused = all.filter((call) => call.refused === true);
      if (refused.length > 0) {
        const args = refused.map((call) => JSON.stringify(call.args)).join(', ');
        found.push(
          `stub-vop: vop refused ${refused.length === 1 ? 'a run' : `${refused.length} runs`}: ` +
            `${args}; a test that expects refusals calls expectRefusals()`,
        );
      }
    }
    let problem = logProblem;
    if (problem === undefined) {
      const damage = [];
      const cut = bytes.length > 0 && bytes.at(-1) !== 0x0a;
      // The cut line is named as such, whether what is left of it parses or not.
      const others = cut ? damaged.filter((line) => line !== lineCount(bytes)) : damaged;
      if (others.length === 1) damage.push(`line ${others[0]} is not a record`);
      if (others.length > 1) damage.push(`lines ${others.join(', ')} are not records`);
      if (cut) damage.push('its last line is cut');
      if (damage.length > 0) problem = `is damaged: ${damage.join(', and ')}`;
    }
    if (problem !== undefined) {
      found.push(
        `stub-vop: the call log ${log} ${problem}, so a refused run could go unseen; ` +
          'the log is the program\'s to write',
      );
    }
    return found;
  }

  // Ends every program still running (SIGTERM first, so that a program that starts others of
  // its own, a launcher or the software under test, can end them too), removes both
  // directories, and fails if a run was refused that the test did not expect or if the log
  // was changed.
  async function finish() {
    untrack(leftOpen);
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
    const found = problems();
    closeSync(logHandle);
    await rm(root, { recursive: true, force: true, maxRetries: 5 });
    if (found.length > 0) throw new Error(found.join('\n'));
  }

  // At the exit of a process whose test never closed it: nothing can be waited for there.
  function leftOpen() {
    for (const child of children) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    }
    const found = problems();
    closeSync(logHandle);
    rmSync(root, { recursive: true, force: true, maxRetries: 5 });
    writeSync(
      2,
      `stub-vop: ${root} was left by a test that did not close it, and is removed at exit; ` +
        'give stubVop the test\'s context, or call close() (withStubVop does)\n' +
        found.map((line) => `${line}\n`).join(''),
    );
    if (found.length > 0 && !process.exitCode) process.exitCode = 1;
  }

  const close = () => (closing ??= finish());
  if (after) after(close);
  else track(leftOpen);

  // Where `vop` stops being found or started: the software under test's error path.
  function takeAway(how = 'missing') {
    if (how !== 'missing' && how !== 'not-executable') {
      throw new TypeError(
        `stub-vop: takeAway takes 'missing' or 'not-executable', not ${JSON.stringify(how)}`,
      );
    }
    rmSync(join(binDir, vopName), { force: true });
    if (how === 'not-executable') writeFileSync(join(binDir, vopName), '', { mode: 0o644 });
    // The rest of PATH without any other vop, which would be found in its place: a directory
    // that has one is replaced by one of links to everything else it holds.
    const others = (env[pathKey] ?? '').split(delimiter).filter((entry) => entry !== binDir);
    const kept = others.map((entry, index) => {
      if (!isAbsolute(entry)) return entry;
      let names;
      try {
        names = readdirSync(entry);
      } catch {
        return entry;
      }
      const isVop = (name) =>
        process.platform === 'win32' ? /^vop(\.[^.]*)?$/i.test(name) : name === 'vop';
      if (!names.some(isVop)) return entry;
      if (process.platform === 'win32') return null;
      const shadow = join(root, `path-${index}`);
      rmSync(shadow, { recursive: true, force: true });
      mkdirSync(shadow);
      for (const name of names.filter((name) => !isVop(name))) {
        symlinkSync(join(entry, name), join(shadow, name));
      }
      return shadow;
    });
    env[pathKey] = [binDir, ...kept.filter((entry) => entry !== null)].join(delimiter);
  }

  return {
    dir,
    binDir,
    program: programFile,
    env,
    arm: () => writeFileSync(join(dir, 'emit-event'), ''),
    fired: () => existsSync(join(dir, 'event-emitted')),
    rearm: () => rmSync(join(dir, 'event-emitted'), { force: true }),
    calls,
    assertCalled(pattern, { times } = {}) {
      const members = checkPattern(pattern);
      if (times !== undefined) checkInteger('times', times, 0, Number.MAX_SAFE_INTEGER);
      const all = calls();
      const found = all.filter((call) => matchesCall(call, members)).length;
      if (times === undefined ? found === 0 : found !== times) {
        const wanted = times === undefined ? 'at least once' : timesText(times);
        fail(
          `vop was run ${timesText(found)} as ${showPattern(pattern)}, expected ${wanted}; ` +
            showCalls(all),
          found,
          times ?? 1,
        );
      }
    },
    assertNotCalled(pattern) {
      const members = pattern === undefined ? {} : checkPattern(pattern);
      const all = calls();
      const found = all.filter((call) => matchesCall(call, members)).length;
      if (found > 0) {
        const as = pattern === undefined ? '' : ` as ${showPattern(pattern)}`;
        fail(`vop was run ${timesText(found)}${as}, expected never; ${showCalls(all)}`, found, 0);
      }
    },
    assertCalls(patterns) {
      if (!Array.isArray(patterns)) {
        throw new TypeError('stub-vop: assertCalls takes an array of call patterns');
      }
      const members = patterns.map(checkPattern);
      const all = calls();
      const at = members.findIndex((want, index) => !all[index] || !matchesCall(all[index], want));
      if (at !== -1 || all.length !== members.length) {
        const where = at === -1 ? members.length : at;
        const wanted = patterns.map((pattern, index) => `  ${index + 1}. ${showPattern(pattern)}`);
        const more = all.length - where;
        const what =
          where < members.length
            ? `run ${where + 1} is not ${showPattern(patterns[where])}`
            : `there ${more === 1 ? 'is 1 run' : `are ${more} runs`} more`;
        fail(
          `the runs of vop are not the ${runs(patterns.length)} expected:\n${wanted.join('\n')}\n` +
            `${what}; ${showCalls(all)}`,
          all.length,
          patterns.length,
        );
      }
    },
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
    takeAway,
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

// A test's function given its own helper as its first argument (then the test's own
// arguments), closed when it ends, passed or failed: for Jest, whose tests get no context, and
// test.concurrent, which runs no beforeEach.
export function withStubVop(fn) {
  if (typeof fn !== 'function') throw new TypeError('stub-vop: withStubVop takes a function');
  return async (...args) => {
    const vop = await stubVop();
    let result;
    try {
      result = await fn(vop, ...args);
    } catch (error) {
      const closed = await vop.close().then(() => undefined, (failure) => failure);
      if (closed === undefined) throw error;
      throw new AggregateError([error, closed], `${error?.message ?? error}\n${closed.message}`);
    }
    await vop.close();
    return result;
  };
}
