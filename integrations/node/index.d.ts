import type { ChildProcess, SpawnOptions } from 'node:child_process';

/** The commands that a fault file can make fail: `fault-<command>` in the handshake directory. */
export type Command =
  | 'bind'
  | 'seed'
  | 'listen'
  | 'poll'
  | 'list'
  | 'send'
  | 'follow'
  | 'digest'
  | 'after';

export const commands: readonly Command[];

/** The absolute path of the native program for this platform; throws on a platform without one. */
export function programPath(): string;

/** One run of the program, as the call log records it. */
export interface Call {
  args: string[];
  /** The fault file's name, on a faulted run only. */
  fault?: string;
  /** What `send` read, when it is valid UTF-8. */
  stdin?: string;
  /** What `send` read otherwise, in standard base64. */
  stdin_base64?: string;
  stdin_bytes?: number;
  /** Present when more than 16 KiB came and only the first 16 KiB were kept. */
  stdin_truncated?: true;
}

export interface Fault {
  /** Exit status, 0 to 255; default 1. */
  status?: number;
  /** Lines written to standard output in place of the reply; no line breaks inside. */
  stdout?: string | readonly string[];
  /** Lines written to standard error; no line breaks inside. */
  stderr?: string | readonly string[];
  /** Milliseconds to wait before writing anything, 0 to 86,400,000. */
  delayMs?: number;
  /** Stay alive after writing, until killed. */
  hang?: boolean;
  /** Only the first run that finds the fault is faulted. */
  once?: boolean;
}

export interface Run {
  status: number | null;
  signal: NodeJS.Signals | null;
  stdout: string;
  stderr: string;
}

export interface StubVop {
  /** The handshake directory (`STUB_VOP_DIR`), holding an empty `calls.jsonl`. */
  readonly dir: string;
  /** A directory holding only `vop` (`vop.exe` on Windows): the program. */
  readonly binDir: string;
  /** The program's absolute path. */
  readonly program: string;
  /** The test's environment with `binDir` first on PATH and `STUB_VOP_DIR` set. */
  readonly env: NodeJS.ProcessEnv;
  /** Creates `emit-event`: the next `poll` prints the event. */
  arm(): void;
  /** Whether a `poll` has printed the event since the last re-arming. */
  fired(): boolean;
  /** Removes `event-emitted`, so that an armed handshake fires again. */
  rearm(): void;
  /** The call log's records, in order; a damaged line is skipped with a warning naming it. */
  calls(): Call[];
  /** Writes `fault-<command>`; a wrong command or value throws at once. */
  fault(command: Command, fault?: Fault): void;
  /** Removes `fault-<command>`. */
  clearFault(command: Command): void;
  /** `child_process.spawn` with `env` by default; ended (SIGTERM, then SIGKILL) after the test. */
  spawn(file: string, args?: readonly string[], options?: SpawnOptions): ChildProcess;
  /** Runs `vop` from `env`'s PATH to its end, with `input` (or nothing) on its standard input. */
  run(args: readonly string[], options?: { input?: string | Uint8Array }): Promise<Run>;
}

/** The part of node:test's TestContext that the helper uses. */
export interface TestContextLike {
  after(fn: () => unknown): void;
}

/** Sets up stub-vop for one test; everything it made is removed through `t.after`. */
export function stubVop(t: TestContextLike): Promise<StubVop>;
