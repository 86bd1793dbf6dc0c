// The package's program, and a helper that gives a test everything it needs to run software
// that drives `vop` against stub-vop: `vop` first on PATH, a handshake directory of its own with
// the call log on, the event handshake, fault files, the call log's records and assertions on
// them, and a `vop` taken away. A test fails at its end on a refused run, or on a call log that
// is no longer the program's.
import { AssertionError } from 'node:assert';
import { spawn as spawnChild } from 'node:child_process';
import {
  accessSync,
  closeSync,
  constants as fsConstants,
  copyFileSync,
  existsSync,
  fstatSync,
  lstatSync,
  mkdirSync,
  openSync,
  readdirSync,
  readFileSync,
  readSync,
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
import { delimiter, isAbsolute, join, resolve } from 'node:path';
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
const [kMinGlobWord, kMaxGlobWord] = rangeOf('when-glob');
const [kMinWords, kMaxWords] = rangeOf('words');
const [kMinTermStatus, kMaxTermStatus] = rangeOf('on-term');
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
    checkInteger(`${name} delayMs`, value, kMinDelayMs, kMaxDelayMs);
  } else if (key.endsWith('Bytes')) {
    if (!(value instanceof Uint8Array) || value.length === 0) {
      throw new TypeError(`stub-vop: ${name} ${key} must be a Buffer or Uint8Array, not empty`);
    }
    const bytes = Buffer.from(value.buffer, value.byteOffset, value.length);
    return `${kItemKeys[key]} ${bytes.toString('base64')}`;
  } else {
    checkText(`${name} ${key}`, value);
  }
  return `${kItemKeys[key]} ${value}`;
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

// What a termination request does while the answer waits: 'ignore', or { status, lines } where
// the lines are { stdout: text } and { stderr: text }, written in order before that status.
function onTermLines(name, onTerm) {
  if (onTerm === 'ignore') return ['on-term ignore'];
  if (onTerm === null || typeof onTerm !== 'object' || Array.isArray(onTerm)) {
    throw new TypeError(`stub-vop: ${name} onTerm must be 'ignore' or { status, lines }`);
  }
  checkKeys(`${name} onTerm`, onTerm, ['status', 'lines']);
  const { status, lines = [] } = onTerm;
  checkInteger(`${name} onTerm status`, status, kMinTermStatus, kMaxTermStatus);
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
    checkInteger(`${name} status`, status, kMinStatus, kMaxStatus);
    head.push(`status ${status}`);
  }
  if (times !== undefined) {
    checkInteger(`${name} times`, times, kMinTimes, kMaxTimes);
    head.push(`times ${times}`);
  }
  if (onTerm !== undefined) head.push(...onTermLines(name, onTerm));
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

// A word a run can have: UTF-8 without a NUL.
function checkWordText(name, text) {
  checkText(name, text);
  if (text.includes('\0') || !text.isWellFormed()) {
    throw new RangeError(
      `stub-vop: ${name} must be a text a word can be, not ${JSON.stringify(text)}`,
    );
  }
}

// `when` ({ word number: text }) and `whenGlob` ({ word number: pattern }) as [number, text].
function wordConditions(name, conditions, min, max) {
  if (conditions === null || typeof conditions !== 'object' || Array.isArray(conditions)) {
    throw new TypeError(`stub-vop: ${name} must be an object of word numbers and texts`);
  }
  return Object.entries(conditions).map(([word, text]) => {
    if (!/^[0-9]+$/.test(word)) {
      throw new RangeError(
        `stub-vop: ${name}'s keys are word numbers, not ${JSON.stringify(word)}`,
      );
    }
    checkInteger(`${name} word`, Number(word), min, max);
    checkWordText(`${name} ${word}`, text);
    return [Number(word), text];
  });
}

// A case's conditions, checked as the program checks them, and their lines.
const kConditionKeys = ['when', 'whenGlob', 'words', 'inputContains'];

function conditionsOf(name, options, command) {
  const { when = {}, whenGlob = {}, words, inputContains } = options;
  const exact = wordConditions(`${name}when`, when, kMinWord, kMaxWord);
  const globs = wordConditions(`${name}whenGlob`, whenGlob, kMinGlobWord, kMaxGlobWord);
  if (words !== undefined) {
    checkInteger(`${name}words`, words, kMinWords, kMaxWords);
    const past = [...exact, ...globs].find(([word]) => word > words);
    if (past) {
      throw new RangeError(
        `stub-vop: ${name}word ${past[0]} can never hold: the run has words ${words}`,
      );
    }
  }
  const inputs = inputContains === undefined ? [] : texts(`${name}inputContains`, inputContains);
  if (inputs.length > 0 && command !== 'send') {
    throw new TypeError(`stub-vop: ${name}inputContains is for send's input only, not ${command}`);
  }
  const lines = [
    ...exact.map(([word, text]) => `when ${word} ${text}`),
    ...globs.map(([word, text]) => `when-glob ${word} ${text}`),
    ...(words === undefined ? [] : [`words ${words}`]),
    ...inputs.map((text) => `input-contains ${text}`),
  ];
  return { lines, exact, globs, words, inputs };
}

// One case: its conditions, then its answers in turn, and how many turns they make.
const kCaseOptions = [
  ...kConditionKeys,
  ...['answers', 'once', 'stdout', 'stderr', 'delayMs'],
  ...kAnswerKeys,
];

function caseOf(name, options, command) {
  checkKeys(name.trim() || 'fault', options, kCaseOptions);
  const { answers, once = false, when, whenGlob, words, inputContains, ...inline } = options;
  checkBoolean(`${name}once`, once);
  const conditions = conditionsOf(name, { when, whenGlob, words, inputContains }, command);
  let list;
  let turns;
  if (answers === undefined) {
    list = [inlineAnswerLines(inline)];
    turns = inline.times ?? 1;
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
    turns = answers.reduce((sum, answer) => sum + (answer.times ?? 1), 0);
  }
  if (once) list.at(-1).push('once');
  const lines = [
    ...conditions.lines,
    ...list.flatMap((answer, index) => (index ? ['then', ...answer] : answer)),
  ];
  const { lines: conditionLines, ...held } = conditions;
  return { lines, turns, ...held };
}

// The content of a fault file, checked here so that a mistake fails the test that made it
// rather than a run of the program inside the software under test; and its cases, each with
// its conditions and how many turns its answers make.
const kFaultOptions = [...kCaseOptions, 'cases', 'allowUnused'];

function faultPlan(command, options) {
  checkKeys('fault', options, kFaultOptions);
  const { cases, allowUnused = false, ...one } = options;
  checkBoolean('allowUnused', allowUnused);
  let list;
  if (cases === undefined) {
    list = [caseOf('', one, command)];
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
    list = cases.map((each, index) => caseOf(`case ${index + 1} `, each, command));
    const open = list.findIndex((each) => !hasCondition(each));
    if (open !== -1 && open < list.length - 1) {
      throw new TypeError(
        `stub-vop: case ${open + 1} has no conditions, so no run could reach case ${open + 2}`,
      );
    }
  }
  const lines =
    cases === undefined ? list[0].lines : list.flatMap((each) => ['case', ...each.lines]);
  return { text: lines.map((line) => `${line}\n`).join(''), cases: list, allowUnused };
}

const hasCondition = (each) =>
  each.exact.length + each.globs.length + each.inputs.length > 0 || each.words !== undefined;

// "*" any run of characters, "?" one character, anything else itself.
function globMatches(pattern, word) {
  const p = Array.from(pattern);
  const w = Array.from(word);
  let i = 0;
  let j = 0;
  let star = -1;
  let starWord = 0;
  while (j < w.length) {
    if (i < p.length && p[i] === '*') {
      star = ++i;
      starWord = j;
    } else if (i < p.length && (p[i] === '?' || p[i] === w[j])) {
      i++;
      j++;
    } else if (star === -1) {
      return false;
    } else {
      j = ++starWord;
      i = star;
    }
  }
  while (i < p.length && p[i] === '*') i++;
  return i === p.length;
}

// Whether a logged run holds a case's conditions: true, false, or undefined where the log
// cannot tell (an input kept only in part).
function holds(each, call) {
  const words = call.args;
  if (each.words !== undefined && words.length !== each.words) return false;
  if (!each.exact.every(([word, text]) => words[word - 1] === text)) return false;
  const globbed = ([word, text]) => word <= words.length && globMatches(text, words[word - 1]);
  if (!each.globs.every(globbed)) return false;
  if (each.inputs.length === 0) return true;
  const input =
    typeof call.stdin === 'string'
      ? Buffer.from(call.stdin)
      : Buffer.from(call.stdin_base64 ?? '', 'base64');
  if (each.inputs.every((text) => input.includes(Buffer.from(text)))) return true;
  return call.stdin_truncated === true ? undefined : false;
}

// What a fault left unused: for each of its cases, how many turns no run took, from the runs
// the log shows answered from it since it was written. Undefined where the log cannot tell
// which case a run had.
function unusedTurns(command, plan, calls) {
  const reached = plan.cases.map(() => 0);
  for (const call of calls) {
    if (call.fault !== `fault-${command}` || !Number.isInteger(call.answer)) continue;
    let at = 0;
    if (plan.cases.length > 1) {
      at = -1;
      for (const [index, each] of plan.cases.entries()) {
        const holding = holds(each, call);
        if (holding === undefined) return undefined;
        if (holding) {
          at = index;
          break;
        }
      }
      if (at === -1) continue;
    }
    reached[at] = Math.max(reached[at], call.answer);
  }
  return plan.cases.map((each, index) => Math.max(0, each.turns - reached[index]));
}

function unusedProblems(command, plan, calls) {
  const unused = unusedTurns(command, plan, calls);
  if (unused === undefined) return [];
  return unused.flatMap((count, index) => {
    if (count === 0) return [];
    const each = plan.cases[index];
    const where = plan.cases.length > 1 ? ` case ${index + 1}` : '';
    const of = each.turns === 1 ? 'its answer' : `${count} of its ${each.turns} answers`;
    return [
      `stub-vop: fault('${command}')${where} left ${of} unused; a fault whose answers may go ` +
        'unused is given allowUnused: true',
    ];
  });
}

// The runs of a handshake directory that are alive now: `.stub-vop/run-<pid>-<16 hex>`, each
// locked by its run for as long as the run lives (on Windows, there only while it lives).
const kRunName = /^run-([0-9]+)-[0-9a-f]{16}$/;

// Linux: the processes holding a flock on each file, by device and inode.
function flockHolders() {
  const holders = new Map();
  let text = '';
  try {
    text = readFileSync('/proc/locks', 'utf8');
  } catch {
    return holders;
  }
  for (const line of text.split('\n')) {
    const found = /^\d+: FLOCK +ADVISORY +WRITE +(\d+) +([0-9a-f]+):([0-9a-f]+):(\d+) /.exec(line);
    if (found) {
      const [, pid, major, minor, inode] = found;
      holders.set(`${parseInt(major, 16)}:${parseInt(minor, 16)}:${inode}`, Number(pid));
    }
  }
  return holders;
}

const deviceOf = (dev) =>
  `${Number(((dev >> 8n) & 0xfffn) | ((dev >> 32n) & 0xfffff000n))}:` +
  `${Number((dev & 0xffn) | ((dev >> 12n) & 0xffffff00n))}`;

// When the process with this pid started, so that one that ended and whose pid another took is
// told from it: Linux only.
function startOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  } catch {
    return undefined;
  }
}

// Whether the run of this file holds it: on macOS and the BSDs an open that asks for a shared
// lock without waiting is refused while the run holds its own.
const kSharedLock = 0x10;
const kNoWait = 0x4;
function lockedHere(path) {
  let handle;
  try {
    handle = openSync(path, kSharedLock | kNoWait);
  } catch (error) {
    return error.code === 'EAGAIN' || error.code === 'EWOULDBLOCK';
  }
  closeSync(handle);
  return false;
}

function liveRuns(dir) {
  const folder = join(dir, '.stub-vop');
  let names;
  try {
    names = readdirSync(folder);
  } catch {
    return [];
  }
  const holders = process.platform === 'linux' ? flockHolders() : undefined;
  const found = [];
  for (const name of names) {
    const match = kRunName.exec(name);
    if (!match) continue;
    const path = join(folder, name);
    const pid = Number(match[1]);
    const stat = statSync(path, { bigint: true, throwIfNoEntry: false });
    if (stat === undefined) continue;
    let alive;
    let started;
    if (process.platform === 'win32') {
      alive = true;
    } else if (holders !== undefined) {
      started = startOf(pid);
      alive = started !== undefined && holders.get(`${deviceOf(stat.dev)}:${stat.ino}`) === pid;
    } else {
      alive = lockedHere(path);
    }
    if (!alive) {
      rmSync(path, { force: true });
      continue;
    }
    let args;
    try {
      args = JSON.parse(readFileSync(path, 'utf8')).args;
    } catch {}
    found.push({ path, pid, started, args, since: Number(stat.mtimeMs) });
  }
  return found;
}

// Whether the run is still the one its file names: its lock held, and on Linux by the process
// that started when it was first seen.
function stillAlive(run) {
  if (process.platform === 'win32') return existsSync(run.path);
  if (process.platform !== 'linux') return lockedHere(run.path);
  const stat = statSync(run.path, { bigint: true, throwIfNoEntry: false });
  if (stat === undefined || startOf(run.pid) !== run.started) return false;
  const held = flockHolders().get(`${deviceOf(stat.dev)}:${stat.ino}`) === run.pid;
  return held && startOf(run.pid) === run.started;
}

function signalRun(run, signal) {
  if (!stillAlive(run)) return false;
  try {
    process.kill(run.pid, signal);
    return true;
  } catch {
    return false;
  }
}

const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// Ends the live runs of the directory: SIGTERM, and SIGKILL for those still there after the
// grace period. What they were, for the report.
function endLiveRuns(dir) {
  const found = liveRuns(dir);
  const ending = found.filter((run) => signalRun(run, 'SIGTERM'));
  const until = Date.now() + kGraceMs;
  while (ending.some(stillAlive) && Date.now() < until) pause(10);
  for (const run of ending) signalRun(run, 'SIGKILL');
  const ended = Date.now();
  while (ending.some(stillAlive) && Date.now() < ended + kGraceMs) pause(10);
  return found.map((run) => ({ ...run, lived: ended - run.since }));
}

function leftRunningProblems(runs) {
  return runs.map(
    (run) =>
      `stub-vop: vop ${run.args === undefined ? `(pid ${run.pid})` : JSON.stringify(run.args)} ` +
      `was left running by the software under test, for ${(run.lived / 1000).toFixed(1)} s, and ` +
      'is ended; a test that allows it calls allowLeftRunning()',
  );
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
  let leftRunningAllowed = false;
  let clearedAllowed = false;
  // The faults written, by command: what each holds and where the log stood then; and what
  // those replaced or cleared since left unused.
  const faults = new Map();
  const unusedBefore = [];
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

  // Where the log's whole lines end now: the runs after it are those of a fault written now.
  function logEnd() {
    const bytes = readLog();
    return bytes.lastIndexOf(0x0a) + 1;
  }

  // What the fault of a command left unused, from the runs logged since it was written.
  function judge(command, { plan, since }, bytes) {
    if (plan.allowUnused) return [];
    return unusedProblems(command, plan, records(bytes.subarray(since), () => {}));
  }

  function replaced(command) {
    const written = faults.get(command);
    if (written === undefined) return;
    faults.delete(command);
    unusedBefore.push(...judge(command, written, readLog()));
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
  function problems(leftRunning = []) {
    const found = [];
    const bytes = readLog();
    const damaged = [];
    const all = records(bytes, (line) => damaged.push(line));
    if (!leftRunningAllowed) found.push(...leftRunningProblems(leftRunning));
    if (!clearedAllowed) {
      const cleared = all.filter((call) => call.env_cleared === true);
      if (cleared.length > 0) {
        const args = cleared.map((call) => JSON.stringify(call.args)).join(', ');
        found.push(
          `stub-vop: vop ran ${timesText(cleared.length)} with an environment that the ` +
            `software under test cleared of STUB_VOP_DIR: ${args}; a test that allows it ` +
            'calls allowClearedEnvironment()',
        );
      }
    }
    found.push(...unusedBefore);
    for (const [command, written] of faults) found.push(...judge(command, written, bytes));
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
    const found = problems(endLiveRuns(dir));
    closeSync(logHandle);
    await rm(root, { recursive: true, force: true, maxRetries: 5 });
    if (found.length > 0) throw new Error(found.join('\n'));
  }

  // At the exit of a process whose test never closed it: nothing can be waited for there.
  function leftOpen() {
    for (const child of children) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    }
    const found = problems(endLiveRuns(dir));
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
      const plan = faultPlan(command, options);
      replaced(command);
      faults.set(command, { plan, since: logEnd() });
      writeAtomically(dir, `fault-${command}`, plan.text);
    },
    clearFault(command) {
      checkCommand(command);
      replaced(command);
      rmSync(join(dir, `fault-${command}`), { force: true });
    },
    expectRefusals() {
      refusalsExpected = true;
    },
    allowLeftRunning() {
      leftRunningAllowed = true;
    },
    allowClearedEnvironment() {
      clearedAllowed = true;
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
