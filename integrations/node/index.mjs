// The package's program, and a helper that gives a test everything it needs to run software
// that drives `vop` against stub-vop: `vop` first on PATH, a handshake directory of its own with
// the call log on and a bound on how long a run may wait, the event handshake, fault files, the
// call log's records and assertions on them, and a `vop` taken away. The program's companion,
// stub-vop-check, judges each fault file as it is written and the directory at the test's end;
// its findings fail the test.
import { AssertionError } from 'node:assert';
import { execFile, spawn as spawnChild, spawnSync } from 'node:child_process';
import {
  accessSync,
  constants as fsConstants,
  copyFileSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  realpathSync,
  renameSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
  writeSync,
} from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { delimiter, dirname, isAbsolute, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import program from './program.cjs';

// A program named by the test or CI in STUB_VOP that is not there is a mistake to report, never
// a reason to skip.
class NamedProgramMissing extends Error {}

const kMissing =
  'no stub-vop program: set STUB_VOP to the path of a build, or put stub-vop on PATH ' +
  '(a source tree builds it with: cmake --preset release && cmake --build --preset release ' +
  '--target stub-vop)';

// A stub-vop on PATH, but never the package's own command, which would only start this again.
function onPath() {
  const name = process.platform === 'win32' ? 'stub-vop.exe' : 'stub-vop';
  const own = realpathSync(fileURLToPath(new URL('bin/stub-vop', import.meta.url)));
  const pathKey = Object.keys(process.env).find((key) => key.toUpperCase() === 'PATH') ?? 'PATH';
  for (const entry of (process.env[pathKey] ?? '').split(delimiter)) {
    if (!isAbsolute(entry)) continue;
    const path = join(entry, name);
    try {
      if (!statSync(path).isFile() || realpathSync(path) === own) continue;
      accessSync(path, fsConstants.X_OK);
      return path;
    } catch {}
  }
  return undefined;
}

// The program the helper gives `vop`: the one STUB_VOP names (a build of your own), else the
// package's own for this platform, else stub-vop on PATH.
export function programPath() {
  const named = process.env.STUB_VOP;
  if (!named) {
    try {
      return program.programPath();
    } catch (error) {
      const found = onPath();
      if (found !== undefined) return found;
      throw new Error(`${error.message}; ${kMissing}`);
    }
  }
  const path = resolve(named);
  if (!statSync(path, { throwIfNoEntry: false })?.isFile()) {
    throw new NamedProgramMissing(`stub-vop: STUB_VOP names ${named}, which is not a file`);
  }
  return path;
}

// The companion that judges the program's directories: stub-vop-check beside the program, as
// every package ships it, or beside the file that a link to the program leads to.
function companionPath(programFile) {
  const name = process.platform === 'win32' ? 'stub-vop-check.exe' : 'stub-vop-check';
  const places = [dirname(programFile)];
  try {
    places.push(dirname(realpathSync(programFile)));
  } catch {}
  const reason = ' (STUB_VOP_MISSING=skip skips a test only for a missing program)';
  for (const place of places) {
    const path = join(place, name);
    if (!statSync(path, { throwIfNoEntry: false })?.isFile()) continue;
    try {
      if (process.platform !== 'win32') accessSync(path, fsConstants.X_OK);
    } catch {
      throw new Error(
        `stub-vop: the companion ${path} beside the program cannot be run: it is not ` +
          `executable${reason}`,
      );
    }
    return path;
  }
  throw new Error(
    `stub-vop: no companion ${name} beside the program ${programFile}; it is built and ` +
      `shipped beside stub-vop (cmake --build --preset release --target stub-vop-check)${reason}`,
  );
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

// How long a run may wait, unless the test says otherwise: past it, a run ends itself, so that
// nothing outlives a test whose harness was killed.
const kWaitLimitMs = 600_000;
// How long a program the test started that is no run of vop has to end on SIGTERM, once the
// companion has ended the runs, before it is killed.
const kGraceMs = 1000;

const exited = (child) => child.exitCode !== null || child.signalCode !== null;

function checkCommand(command) {
  if (!commands.includes(command)) {
    throw new TypeError(
      `stub-vop: no command ${JSON.stringify(command)}; the commands are ${commands.join(', ')}`,
    );
  }
}

// The values are the program's to judge (the companion reads the file as a run does); here only
// what could not be written into it at all.
function checkInteger(name, value) {
  if (!Number.isInteger(value)) {
    throw new TypeError(`stub-vop: ${name} must be a whole number, not ${value}`);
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
  // A lone surrogate has no UTF-8: it would be written as U+FFFD.
  if (!text.isWellFormed()) {
    throw new RangeError(`stub-vop: ${name} must be well-formed text: ${JSON.stringify(text)}`);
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

// One item of an answer's lines: a line, a text without a line feed, bytes, or a wait.
const kItemKeys = {
  stdout: 'stdout',
  stderr: 'stderr',
  stdoutText: 'stdout-text',
  stderrText: 'stderr-text',
  stdoutBytes: 'stdout-bytes',
  stderrBytes: 'stderr-bytes',
  delayMs: 'delay',
};

function itemLine(name, item) {
  const keys = item !== null && typeof item === 'object' ? Object.keys(item) : [];
  if (keys.length !== 1 || !(keys[0] in kItemKeys)) {
    throw new TypeError(
      `stub-vop: ${name} must be one of { stdout: text }, { stderr: text }, ` +
        '{ stdoutText: text }, { stderrText: text }, { stdoutBytes: bytes }, ' +
        '{ stderrBytes: bytes }, { delayMs: ms }',
    );
  }
  const [key] = keys;
  const value = item[key];
  if (key === 'delayMs') {
    checkInteger(`${name} delayMs`, value);
  } else if (key.endsWith('Bytes')) {
    if (!(value instanceof Uint8Array)) {
      throw new TypeError(`stub-vop: ${name} ${key} must be a Buffer or Uint8Array`);
    }
    const bytes = Buffer.from(value.buffer, value.byteOffset, value.length);
    return `${kItemKeys[key]} ${bytes.toString('base64')}`;
  } else {
    checkText(`${name} ${key}`, value);
  }
  return `${kItemKeys[key]} ${value}`;
}

// A signal by the name the fault file gives it, with or without SIG.
function signalName(name, signal) {
  if (typeof signal !== 'string') throw new TypeError(`stub-vop: ${name} signal must be a name`);
  checkText(`${name} signal`, signal);
  return signal.replace(/^SIG/, '');
}

// What a termination request does while the answer waits: 'ignore', or { status, lines } where
// the lines are { stdout: text } and { stderr: text }, written in order before that status.
function onTermLines(name, onTerm) {
  if (onTerm === 'ignore') return ['on-term ignore'];
  if (onTerm === null || typeof onTerm !== 'object' || Array.isArray(onTerm)) {
    throw new TypeError(`stub-vop: ${name} onTerm must be 'ignore' or { status, lines }`);
  }
  checkKeys(`${name} onTerm`, onTerm, ['status', 'lines']);
  const { status, lines = [] } = onTerm;
  checkInteger(`${name} onTerm status`, status);
  if (!Array.isArray(lines)) throw new TypeError(`stub-vop: ${name} onTerm lines must be an array`);
  const written = lines.map((item, index) => {
    const where = `${name} onTerm line ${index + 1}`;
    const keys = item !== null && typeof item === 'object' ? Object.keys(item) : [];
    if (keys.length !== 1 || !['stdout', 'stderr'].includes(keys[0])) {
      throw new TypeError(`stub-vop: ${where} must be { stdout: text } or { stderr: text }`);
    }
    checkText(`${where} ${keys[0]}`, item[keys[0]]);
    return `on-term ${keys[0]} ${item[keys[0]]}`;
  });
  return [`on-term status ${status}`, ...written];
}

const kAnswerKeys = ['status', 'lines', 'reply', 'signal', 'hang', 'times', 'onTerm'];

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
  const { status, lines = [], reply = false, signal, hang = false, times, onTerm } = answer;
  const head = [];
  if (status !== undefined) {
    checkInteger(`${name} status`, status);
    head.push(`status ${status}`);
  }
  if (times !== undefined) {
    checkInteger(`${name} times`, times);
    head.push(`times ${times}`);
  }
  if (onTerm !== undefined) head.push(...onTermLines(name, onTerm));
  if (!Array.isArray(lines)) throw new TypeError(`stub-vop: ${name} lines must be an array`);
  const text = lines.map((item, index) => itemLine(`${name} line ${index + 1}`, item));
  checkBoolean(`${name} reply`, reply);
  checkBoolean(`${name} hang`, hang);
  const end = reply ? ['reply'] : [];
  if (signal !== undefined) end.push(`signal ${signalName(name, signal)}`);
  if (hang) end.push('hang');
  if (head.length + text.length + end.length === 0) {
    throw new TypeError(
      `stub-vop: ${name} is empty: give it a status, lines, reply, signal, hang, times or onTerm`,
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

// `when` ({ word number: text }) and `whenGlob` ({ word number: pattern }) as lines.
function wordLines(name, key, conditions) {
  if (conditions === null || typeof conditions !== 'object' || Array.isArray(conditions)) {
    throw new TypeError(`stub-vop: ${name} must be an object of word numbers and texts`);
  }
  return Object.entries(conditions).map(([word, text]) => {
    if (!/^[0-9]+$/.test(word)) {
      throw new TypeError(`stub-vop: ${name}'s keys are word numbers, not ${JSON.stringify(word)}`);
    }
    checkText(`${name} ${word}`, text);
    return `${key} ${word} ${text}`;
  });
}

// One case: its conditions, then its answers in turn.
const kConditionKeys = ['when', 'whenGlob', 'words', 'inputContains'];
const kCaseOptions = [
  ...kConditionKeys,
  ...['answers', 'once', 'stdout', 'stderr', 'delayMs'],
  ...kAnswerKeys,
];

function caseLines(name, options) {
  checkKeys(name.trim() || 'fault', options, kCaseOptions);
  const { answers, once = false, when = {}, whenGlob = {}, words, inputContains, ...inline } =
    options;
  checkBoolean(`${name}once`, once);
  const conditions = [
    ...wordLines(`${name}when`, 'when', when),
    ...wordLines(`${name}whenGlob`, 'when-glob', whenGlob),
  ];
  if (words !== undefined) {
    checkInteger(`${name}words`, words);
    conditions.push(`words ${words}`);
  }
  if (inputContains !== undefined) {
    conditions.push(...texts(`${name}inputContains`, inputContains).map((t) => `input-contains ${t}`));
  }
  let list;
  if (answers === undefined) {
    list = [inlineAnswerLines(inline)];
  } else {
    const mixed = Object.keys(inline);
    if (mixed.length > 0) {
      throw new TypeError(
        `stub-vop: ${name}fault takes answers or the options of one answer, not both: ` +
          mixed.join(', '),
      );
    }
    if (!Array.isArray(answers) || answers.length === 0) {
      throw new TypeError(`stub-vop: ${name}answers must be an array of one answer or more`);
    }
    list = answers.map((answer, index) => answerLines(`${name}answer ${index + 1}`, answer));
  }
  if (once && list.length > 0) list.at(-1).push('once');
  return [...conditions, ...list.flatMap((answer, index) => (index ? ['then', ...answer] : answer))];
}

// The content of a fault file, and whether its answers may go unused.
const kFaultOptions = [...kCaseOptions, 'cases', 'allowUnused'];

function faultText(options) {
  checkKeys('fault', options, kFaultOptions);
  const { cases, allowUnused = false, ...one } = options;
  checkBoolean('allowUnused', allowUnused);
  let lines;
  if (cases === undefined) {
    lines = caseLines('', one);
  } else {
    const mixed = Object.keys(one);
    if (mixed.length > 0) {
      throw new TypeError(
        `stub-vop: fault takes cases or the options of one, not both: ${mixed.join(', ')}`,
      );
    }
    if (!Array.isArray(cases) || cases.length === 0) {
      throw new TypeError('stub-vop: cases must be an array of one case or more');
    }
    lines = cases.flatMap((each, index) => ['case', ...caseLines(`case ${index + 1} `, each)]);
  }
  return { text: lines.map((line) => `${line}\n`).join(''), allowUnused };
}

let serial = 0;

// Written under a name of its own and renamed into place, so that a run of the program in
// progress sees the whole file or none of it.
function writeAtomically(dir, name, text) {
  const temporary = join(dir, `.${name}.${process.pid}.${serial++}`);
  writeFileSync(temporary, text);
  renameSync(temporary, join(dir, name));
}

// The end of a test that the companion found wrong: one line per finding that is not allowed,
// `<kind>: <message>`, and the findings themselves as the companion gave them.
export class StubVopFindings extends Error {
  constructor(findings, verdict) {
    super(findings.map((finding) => `${finding.kind}: ${finding.message}`).join('\n'));
    this.name = 'StubVopFindings';
    this.findings = findings;
    this.verdict = verdict;
  }
}

// The companion's one line of JSON, and what its status says: undefined (clean), the findings'
// error, or an error saying why it could not judge.
function verdictOf(status, stdout, stderr, what) {
  let document;
  try {
    document = JSON.parse(stdout);
  } catch {}
  if (status === 0 && document !== undefined) return { document };
  if (status === 1 && Array.isArray(document?.findings)) {
    const counted = document.findings.filter((finding) => !finding.allowed);
    return { document, error: new StubVopFindings(counted, document) };
  }
  const reason = document?.reason ?? (`${stdout}${stderr}`.trim() || `status ${status}`);
  return { document, error: new Error(`stub-vop-check could not judge ${what}: ${reason}`) };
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

// node:test reports an after hook's error only for a test whose function passed: for one that
// failed, what the end found is given as the test's diagnostics, a line each, and the error is
// thrown all the same.
async function withDiagnostics(t, fn) {
  try {
    await fn();
  } catch (error) {
    if (t.passed !== true && typeof t.diagnostic === 'function') {
      t.diagnostic(`stub-vop: the end of the failed test ${JSON.stringify(t.name)} found:`);
      for (const line of String(error?.message ?? error).split('\n')) t.diagnostic(line);
    }
    throw error;
  }
}

function hookOf(t) {
  if (typeof t?.after === 'function') return (fn) => t.after(() => withDiagnostics(t, fn));
  // Vitest's test context.
  if (typeof t?.onTestFinished === 'function') return (fn) => t.onTestFinished(fn);
  throw new TypeError(
    "stub-vop: stubVop(t) takes a test context with after(fn) (node:test's) or onTestFinished(fn)",
  );
}

// What a call pattern names, compared with a call's members: an array stands for the words,
// `args`; each member is a value to equal (an array or a plain object by its items, as deep
// equality does) or a RegExp for a text, at any depth. A member the pattern gives as false also
// matches a call without it; one it gives as undefined is not named. Members the pattern does not
// name are not looked at, so that what a later version adds to the log breaks no test.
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

const isPlain = (value) =>
  value !== null &&
  typeof value === 'object' &&
  [Object.prototype, null].includes(Object.getPrototypeOf(value));

function matches(value, want) {
  if (want instanceof RegExp) return typeof value === 'string' && want.test(value);
  if (Array.isArray(want)) {
    return (
      Array.isArray(value) &&
      value.length === want.length &&
      want.every((item, index) => matches(value[index], item))
    );
  }
  if (isPlain(want)) {
    const keys = Object.keys(want);
    return (
      isPlain(value) &&
      Object.keys(value).length === keys.length &&
      keys.every((key) => Object.hasOwn(value, key) && matches(value[key], want[key]))
    );
  }
  return Object.is(value, want);
}

const matchesCall = (call, members) =>
  Object.entries(members).every(([member, want]) =>
    member in call ? matches(call[member], want) : want === false,
  );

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

const runs = (count) => (count === 1 ? '1 run' : `${count} runs`);
const timesText = (count) => (count === 1 ? 'once' : `${count} times`);

// The helpers made without a test context and not closed yet: at the process's exit each warns,
// naming its directory and what its end found, and removes the directory.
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

function checkOptions(options) {
  checkKeys('stubVop options', options, ['waitLimitMs']);
  const { waitLimitMs = kWaitLimitMs } = options;
  if (waitLimitMs !== 'none') checkInteger("waitLimitMs (or 'none')", waitLimitMs);
  return { waitLimitMs };
}

export async function stubVop(t, options = {}) {
  const after = t === undefined ? undefined : hookOf(t);
  const { waitLimitMs } = checkOptions(options);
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
  // A program without its companion is a broken install, never a reason to skip.
  const companion = companionPath(programFile);
  const root = await mkdtemp(join(tmpdir(), 'stub-vop-'));
  const children = new Set();
  // What the test allows at its end, as the companion's kinds.
  const allowed = new Set();
  let closing;

  const dir = join(root, 'handshake');
  const binDir = join(root, 'bin');
  mkdirSync(dir);
  mkdirSync(binDir);
  // The log is on only while this file exists.
  const log = join(dir, 'calls.jsonl');
  writeFileSync(log, '');
  if (waitLimitMs !== 'none') writeFileSync(join(dir, 'wait-limit'), `${waitLimitMs}\n`);

  const vopName = process.platform === 'win32' ? 'vop.exe' : 'vop';
  if (process.platform === 'win32') {
    copyFileSync(programFile, join(binDir, vopName));
  } else {
    symlinkSync(programFile, join(binDir, vopName));
  }
  // A run whose environment the software under test cleared finds the directory here.
  writeFileSync(join(binDir, 'stub-vop.dir'), `${dir}\n`);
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

  // The records of the log; a line that is not one is skipped with a warning naming it. Whether
  // the log is still the program's is the companion's to say at the end.
  function calls(pattern) {
    const members = pattern === undefined ? undefined : checkPattern(pattern);
    let text = '';
    try {
      text = readFileSync(log, 'utf8');
    } catch {}
    const lines = text.split('\n');
    if (lines.at(-1) === '') lines.pop();
    const all = [];
    lines.forEach((line, index) => {
      let record;
      try {
        record = JSON.parse(line);
      } catch {}
      if (record !== null && typeof record === 'object' && Array.isArray(record.args)) {
        all.push(record);
      } else {
        process.emitWarning(`${log}:${index + 1}: damaged line skipped`, {
          code: 'STUB_VOP_DAMAGED_CALL',
        });
      }
    });
    return members === undefined ? all : all.filter((call) => matchesCall(call, members));
  }

  function fail(message, actual, expected) {
    throw new AssertionError({ message: `stub-vop: ${message}`, actual, expected });
  }

  // The companion's words for the end: what the test allows, and the programs it started
  // itself, which are its own to end.
  function endWords() {
    const words = ['--end'];
    for (const kind of allowed) words.push('--allow', kind);
    for (const child of children) {
      if (child.pid !== undefined && !exited(child)) words.push('--own', String(child.pid));
    }
    return [...words, dir];
  }

  // Has the companion end the runs still alive, the test's own among them (--own: they fail
  // nothing), and judge the directory; then ends what the test started that is still there, a
  // program that is no run of vop (SIGTERM, then SIGKILL if it is still there a second later);
  // removes both directories, and fails with what the companion found.
  async function finish() {
    untrack(leftOpen);
    const words = endWords();
    const { error } = await new Promise((judged) =>
      execFile(companion, words, { maxBuffer: 1 << 28 }, (failure, stdout, stderr) =>
        judged(verdictOf(failure?.code ?? 0, stdout || failure?.message, stderr, "the test's directory")),
      ),
    );
    await Promise.all([...children].map(endChild));
    await rm(root, { recursive: true, force: true, maxRetries: 5 });
    if (error) throw error;
  }

  // A program the test started, once the companion has had its say: one that is still there
  // (no run of vop, or one that has not been seen to end yet, whose exit the signal no longer
  // changes) is asked to end, and killed if it is still there a second later.
  function endChild(child) {
    return new Promise((ended) => {
      if (exited(child)) return ended();
      const stubborn = setTimeout(() => child.kill('SIGKILL'), kGraceMs);
      child.once('exit', () => {
        clearTimeout(stubborn);
        ended();
      });
      child.kill('SIGTERM');
    });
  }

  // At the exit of a process whose test never closed it: nothing can be waited for there but
  // the companion, and then what the test started is asked to end.
  function leftOpen() {
    const done = spawnSync(companion, endWords(), { encoding: 'utf8', maxBuffer: 1 << 28 });
    for (const child of children) {
      if (!exited(child)) child.kill('SIGTERM');
    }
    const output = done.error ? done.error.message : done.stdout;
    const { error } = verdictOf(done.status, output, done.stderr, "the test's directory");
    rmSync(root, { recursive: true, force: true, maxRetries: 5 });
    writeSync(
      2,
      `stub-vop: ${root} was left by a test that did not close it, and is removed at exit; ` +
        'give stubVop the test\'s context, or call close() (withStubVop does)\n' +
        (error ? `${error.message}\n` : ''),
    );
    if (error && !process.exitCode) process.exitCode = 1;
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
    companion,
    env,
    arm: () => writeFileSync(join(dir, 'emit-event'), ''),
    fired: () => existsSync(join(dir, 'event-emitted')),
    rearm: () => rmSync(join(dir, 'event-emitted'), { force: true }),
    calls,
    assertCalled(pattern, { times } = {}) {
      const members = checkPattern(pattern);
      if (times !== undefined && !(Number.isSafeInteger(times) && times >= 0)) {
        throw new RangeError(`stub-vop: times must be a whole number from 0, not ${times}`);
      }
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
    // Writes the fault file, and has the companion read it as a run would: a file the runs
    // would refuse is removed again and fails here, with the run's own message. One that the
    // companion could not judge stays, and fails saying why.
    fault(command, options = {}) {
      checkCommand(command);
      const { text, allowUnused } = faultText(options);
      const file = join(dir, `fault-${command}`);
      writeAtomically(dir, `fault-${command}`, text);
      const words = ['--fault', file, ...(allowUnused ? ['--may-go-unused'] : [])];
      const done = spawnSync(companion, words, { encoding: 'utf8', maxBuffer: 1 << 24 });
      let document;
      try {
        document = JSON.parse(done.stdout);
      } catch {}
      if (done.status === 0 && document !== undefined) return;
      const findings = Array.isArray(document?.findings) ? document.findings : [];
      const wrong = findings.find((finding) => finding.kind === 'wrong_fault');
      if (done.status === 1 && wrong !== undefined) {
        rmSync(file, { force: true });
        throw new Error(wrong.message);
      }
      const reason =
        document?.reason ??
        (findings.map((finding) => `${finding.kind}: ${finding.message}`).join('; ') ||
          done.error?.message ||
          `${done.stdout ?? ''}${done.stderr ?? ''}`.trim() ||
          (done.signal ? `ended by ${done.signal}` : `status ${done.status}`));
      throw new Error(`stub-vop-check could not judge the fault file: ${reason}`);
    },
    clearFault(command) {
      checkCommand(command);
      rmSync(join(dir, `fault-${command}`), { force: true });
    },
    expectRefusals() {
      allowed.add('refused');
    },
    allowLeftRunning() {
      allowed.add('alive');
    },
    allowClearedEnvironment() {
      allowed.add('env_cleared');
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

// Jest's tests whose helper withStubVop has not closed yet, by Jest's own record of the test:
// a test that Jest's time-out ended never comes back to its function, so the helper is closed
// when Jest says the test failed, and what its end found is added to the test's errors. Jest
// waits for its event handlers, so nothing of the test outlives that.
const jestOpen = new Map();
const kJestHandlers = Symbol.for('EVENT_HANDLERS');

function jestTest() {
  const handlers = globalThis[kJestHandlers];
  const state = globalThis.expect?.getState?.();
  if (!Array.isArray(handlers) || typeof state?.currentTestIdentity !== 'function') return;
  const test = state.currentTestIdentity();
  if (test === null || typeof test !== 'object' || !Array.isArray(test.errors)) return;
  if (!handlers.includes(onJestEvent)) handlers.push(onJestEvent);
  return test;
}

async function onJestEvent(event) {
  if (event.name !== 'test_fn_failure' && event.name !== 'test_done') return;
  const vop = jestOpen.get(event.test);
  if (vop === undefined) return;
  jestOpen.delete(event.test);
  await vop.close().catch((error) => event.test.errors.push(error));
}

// A test's function given its own helper as its first argument (then the test's own
// arguments), closed when it ends, passed or failed, or when Jest's time-out ends it: for Jest,
// whose tests get no context, and test.concurrent, which runs no beforeEach.
export function withStubVop(fn, options = {}) {
  if (typeof fn !== 'function') throw new TypeError('stub-vop: withStubVop takes a function');
  checkOptions(options);
  return async (...args) => {
    const vop = await stubVop(undefined, options);
    const test = jestTest();
    if (test !== undefined) jestOpen.set(test, vop);
    let result;
    try {
      result = await fn(vop, ...args);
    } catch (error) {
      jestOpen.delete(test);
      const closed = await vop.close().then(() => undefined, (failure) => failure);
      if (closed === undefined) throw error;
      throw new AggregateError([error, closed], `${error?.message ?? error}\n${closed.message}`);
    }
    jestOpen.delete(test);
    await vop.close();
    return result;
  };
}
