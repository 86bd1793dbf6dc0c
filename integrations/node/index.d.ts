import type { ChildProcess, SpawnOptions } from 'node:child_process';

/** The commands that a fault file can make fail: `fault-<command>` in the handshake directory. */
export type Command =
  'bind' | 'seed' | 'listen' | 'poll' | 'list' | 'send' | 'follow' | 'digest' | 'after';

export const commands: readonly Command[];

/** The keys that a fault file's lines start with. */
export const faultKeys: readonly string[];

/** A signal that an answer can end its run with, by the name the fault file gives it. */
export type SignalName =
  | 'HUP'
  | 'INT'
  | 'QUIT'
  | 'ILL'
  | 'ABRT'
  | 'BUS'
  | 'FPE'
  | 'KILL'
  | 'USR1'
  | 'SEGV'
  | 'USR2'
  | 'PIPE'
  | 'ALRM'
  | 'TERM';

export const signals: readonly SignalName[];

/**
 * The program the helper gives `vop`: the one that `STUB_VOP` names (relative to the current
 * directory) where it is set and not empty, else the package's own for this platform. Throws where
 * `STUB_VOP` names no file, or the platform has no program.
 */
export function programPath(): string;

/**
 * The reason to skip a test that needs the program, for node:test's `skip` option: a string
 * where the program is missing and `STUB_VOP_MISSING=skip` is set, else `false`.
 */
export function skipIfMissing(): string | false;

/** One run of the program, as the call log records it. */
export interface Call {
  args: string[];
  /** The fault file's name, on a run answered from one. */
  fault?: string;
  /** Which of the fault file's answers the run used, from 1, each repetition counted. */
  answer?: number;
  /** Present on a refused run: its words matched no command, or its fault file was wrong. */
  refused?: true;
  /** What `send` read, when it is valid UTF-8. */
  stdin?: string;
  /** What `send` read otherwise, in standard base64. */
  stdin_base64?: string;
  stdin_bytes?: number;
  /** Present when more than 16 KiB came and only the first 16 KiB were kept. */
  stdin_truncated?: true;
  /** The run's working directory, when `log-cwd` is in `dir` (null where it cannot be told). */
  cwd?: string | null;
  /** The working directory's bytes in base64, where they are not UTF-8. */
  cwd_base64?: string;
  /** The variables `log-env` in `dir` names, each its value or null (not set, or not UTF-8). */
  env?: Record<string, string | null>;
  /** The values of those not UTF-8, in base64. */
  env_base64?: Record<string, string>;
  /** Present on a run whose environment held no `STUB_VOP_DIR`: it found the test's directory
   * through `stub-vop.dir` beside `vop`. Such a run fails the test unless it allows them. */
  env_cleared?: true;
}

/** A word of a call pattern: the word itself, or a RegExp that the word matches. */
export type WordPattern = string | RegExp;

/**
 * Which runs a call assertion means: an array stands for the words (`args`), one pattern for each;
 * an object names members of `Call`, each a value to equal (an array or a plain object by its
 * items, as deep equality compares them) or a RegExp for a text, at any depth. A member given as
 * `false` also matches a call without it. Members not named are not compared.
 */
export type CallPattern =
  | readonly WordPattern[]
  | {
      args?: readonly WordPattern[];
      fault?: string | RegExp;
      answer?: number;
      refused?: boolean;
      stdin?: string | RegExp;
      stdin_base64?: string | RegExp;
      stdin_bytes?: number;
      stdin_truncated?: boolean;
      env?: Readonly<Record<string, string | null | RegExp>>;
      [member: string]: unknown;
    };

/**
 * One of an answer's lines, in the order the run writes them: a line (a line feed after it), a
 * text without a line feed, bytes as they are, or a wait.
 */
export type Line =
  | { stdout: string }
  | { stderr: string }
  | { stdoutText: string }
  | { stderrText: string }
  | { stdoutBytes: Uint8Array }
  | { stderrBytes: Uint8Array }
  | { delayMs: number };

/**
 * What a termination request (SIGTERM, SIGINT, SIGHUP) does while the answer waits: nothing
 * (`'ignore'`: only SIGKILL ends it), or end the run with `status` after these lines.
 */
export type OnTerm =
  | 'ignore'
  | { status: number; lines?: readonly ({ stdout: string } | { stderr: string })[] };

/** What one run answered from the fault file does. */
export interface Answer {
  /** Exit status, 0 to 255; default 1, or 0 with `reply`. The program checks every range. */
  status?: number;
  /** Its lines and waits, in order across both streams; no line breaks inside a text. */
  lines?: readonly Line[];
  /** After the lines, do what the command does without a fault; then exit with `status`. */
  reply?: boolean;
  /** After the lines (and the reply), end as if killed by this signal. */
  signal?: SignalName | `SIG${SignalName}`;
  /** After the lines (and the reply), stay alive until killed. Not with `signal`. */
  hang?: boolean;
  /** This answer serves this many runs in a row, 1 to 1,000,000; default 1. */
  times?: number;
  /** What a termination request does while it waits (its `hang`, delays or reply's wait). */
  onTerm?: OnTerm;
}

interface FaultScope {
  /**
   * The fault applies only to runs whose word N (1 being the first word after the program's
   * name) is the text given for N, byte for byte; other runs answer as if there were no fault.
   */
  when?: Readonly<Record<number, string>>;
  /** As `when`, for a word that matches a pattern: `*` any run of characters, `?` one. */
  whenGlob?: Readonly<Record<number, string>>;
  /** Only runs with exactly this many words. */
  words?: number;
  /** `send` only: only runs whose input holds each text somewhere. */
  inputContains?: string | readonly string[];
  /** The run that reaches the last answer takes the fault away. */
  once?: boolean;
}

/** Answers in turn: the first run gets the first, and every run after the last gets the last. */
export interface ScriptedCase extends FaultScope {
  answers: readonly Answer[];
}

/** One answer given with the fault itself; `stdout`, `stderr` and `delayMs` may stand for its lines. */
export interface SimpleCase extends Answer, FaultScope {
  answers?: undefined;
  /** Lines written to standard output; no line breaks inside. */
  stdout?: string | readonly string[];
  /** Lines written to standard error, after those of `stdout`; no line breaks inside. */
  stderr?: string | readonly string[];
  /** Milliseconds to wait before writing anything, 0 to 86,400,000. */
  delayMs?: number;
}

export type FaultCase = ScriptedCase | SimpleCase;

interface Unused {
  /**
   * The test passes though runs left some of the answers unused; without it, a fault (or one of
   * its cases) whose answers were not all taken fails the test: each version of the file that
   * the test wrote, replaced and cleared ones too, judged by what each run read.
   */
  allowUnused?: boolean;
}

/** Cases, each with its own conditions and answers: a run gets the first case that holds. */
export interface CasesFault extends Unused {
  cases: readonly FaultCase[];
}

export type ScriptedFault = ScriptedCase & Unused;
export type SimpleFault = SimpleCase & Unused;
export type Fault = ScriptedFault | SimpleFault | CasesFault;

export interface Run {
  status: number | null;
  signal: NodeJS.Signals | null;
  stdout: string;
  stderr: string;
}

/** One finding of the companion, stub-vop-check, as its JSON document gives it. */
export interface Finding {
  /** `refused`, `env_cleared`, `unused`, `alive`, `unreachable`, `log_changed`, `log_damaged`,
   * `wrong_fault` or `wrong_wait_limit`. */
  kind: string;
  allowed: boolean;
  /** One line, shown as it stands. */
  message: string;
  /** The members of its kind (stub-vop-check(1)). */
  [member: string]: unknown;
}

/**
 * What a test's end rejects with when the companion found something that the test did not
 * allow: a line `<kind>: <message>` for each finding, in the companion's order.
 */
export class StubVopFindings extends Error {
  /** The findings that fail the test. */
  readonly findings: Finding[];
  /** The companion's whole document. */
  readonly verdict: { verdict: string; findings: Finding[]; [member: string]: unknown };
}

export interface StubVopOptions {
  /**
   * How long a run may wait, in milliseconds, before it ends itself with status 124 (the
   * directory's `wait-limit`): 600,000 (10 minutes) unless given; `'none'` writes no bound.
   */
  waitLimitMs?: number | 'none';
}

export interface StubVop extends AsyncDisposable {
  /** The handshake directory (`STUB_VOP_DIR`), holding an empty `calls.jsonl`. */
  readonly dir: string;
  /** A directory holding `vop` (`vop.exe` on Windows), the program, and `stub-vop.dir`. */
  readonly binDir: string;
  /** The program's absolute path. */
  readonly program: string;
  /** The companion that judges the directory, stub-vop-check beside the program. */
  readonly companion: string;
  /** The test's environment with `binDir` first on PATH and `STUB_VOP_DIR` set. */
  readonly env: NodeJS.ProcessEnv;
  /** Creates `emit-event`: the next `poll` prints the event. */
  arm(): void;
  /** Whether a `poll` has printed the event since the last re-arming. */
  fired(): boolean;
  /** Removes `event-emitted`, so that an armed handshake fires again. */
  rearm(): void;
  /**
   * The call log's records, in order, or those that match `pattern`; a damaged line is skipped
   * with a warning naming it.
   */
  calls(pattern?: CallPattern): Call[];
  /**
   * Throws an AssertionError listing the runs unless some run matches `pattern`, or exactly
   * `times` runs do.
   */
  assertCalled(pattern: CallPattern, options?: { times?: number }): void;
  /** Throws an AssertionError listing the runs if one matches `pattern` (any, without one). */
  assertNotCalled(pattern?: CallPattern): void;
  /** Throws an AssertionError listing the runs unless they are as many as `patterns`, in order. */
  assertCalls(patterns: readonly CallPattern[]): void;
  /**
   * Writes `fault-<command>` and has the companion read it as a run would: an option of the wrong
   * type throws before anything is written, and a file that the runs would refuse is removed
   * again and throws with the run's own message.
   */
  fault(command: Command, fault?: Fault): void;
  /** Removes `fault-<command>`. */
  clearFault(command: Command): void;
  /** Refused runs do not fail this test. */
  expectRefusals(): void;
  /** Runs of `vop` that the software under test left running do not fail this test. */
  allowLeftRunning(): void;
  /** Runs whose environment the software under test cleared do not fail this test. */
  allowClearedEnvironment(): void;
  /**
   * From here on the software under test finds no `vop` to start (`'missing'`: ENOENT), or one it
   * cannot (`'not-executable'`: EACCES): `binDir` loses the program, and `env`'s PATH every other
   * `vop` (a directory holding one is replaced by one of links to the rest it holds).
   */
  takeAway(how?: 'missing' | 'not-executable'): void;
  /** `child_process.spawn` with `env` by default; ended (SIGTERM, then SIGKILL) at the end. */
  spawn(file: string, args?: readonly string[], options?: SpawnOptions): ChildProcess;
  /** Runs `vop` from `env`'s PATH to its end, with `input` (or nothing) on its standard input. */
  run(args: readonly string[], options?: { input?: string | Uint8Array }): Promise<Run>;
  /**
   * Ends every program started with `spawn` or `run`, then has the companion end every run of
   * `vop` still alive and judge the directory; removes both directories; and rejects with
   * `StubVopFindings` if it found what the test did not allow (a refused run unless
   * `expectRefusals()`, a fault's unused answers unless `allowUnused`, a run left alive unless
   * `allowLeftRunning()`, a cleared environment unless `allowClearedEnvironment()`, a call log
   * changed or damaged), or with an Error if it could not judge. Runs at the end of the test
   * when `stubVop` was given its context; once only. A helper that is never closed warns at the
   * process's exit, naming its directory and what would have failed, and removes it.
   */
  close(): Promise<void>;
}

/** A test context: node:test's (`after`), Vitest's (`onTestFinished`), or one made for it. */
export type TestContextLike = (
  { after(fn: () => Promise<void>): void } | { onTestFinished(fn: () => Promise<void>): void }
) & {
  /** Given the reason where the program is missing and `STUB_VOP_MISSING=skip` is set. */
  skip?(message: string): void;
};

/**
 * Sets up stub-vop for one test. With a test context everything is undone at the test's end;
 * without one, `close()` (or `await using`) does it.
 */
export function stubVop(t?: TestContextLike, options?: StubVopOptions): Promise<StubVop>;

/**
 * A test's function that gets its own helper as its first argument (then the test's own
 * arguments), closed when the function ends, whether it passed or failed, or when Jest's
 * time-out ends the test: for Jest, whose tests get no context, and `test.concurrent`, for which
 * Jest runs no `beforeEach`.
 */
export function withStubVop<Args extends unknown[], Result>(
  fn: (vop: StubVop, ...args: Args) => Result | Promise<Result>,
  options?: StubVopOptions,
): (...args: Args) => Promise<Result>;
