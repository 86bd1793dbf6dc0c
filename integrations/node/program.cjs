'use strict';
// Where the package keeps its native programs, and the launcher that bin/stub-vop, the
// package's command, runs one with.
const { existsSync } = require('node:fs');
const { join } = require('node:path');
const { spawn } = require('node:child_process');
const { constants } = require('node:os');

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

// On POSIX systems the program is started through a shell that ties it to this process's
// life: a kill that cannot be passed on (SIGKILL, as a harness's time-out sends) would otherwise
// end this process alone and leave the program running, holding the harness's pipes open. The
// shell starts a guard in the background and then becomes the program (exec, so the program is
// this process's child, with its own status and signal). The guard waits on a pipe from this
// process, which ends when this process does, however it ends; it then kills the program, which
// has the shell's pid, unless it was told first that the program has ended. A kill of this
// process at any moment, even before the program starts, reaches the program this way.
const kGuarded =
  "{ trap '' HUP INT QUIT TERM; read ended <&3 || kill -KILL $$; } </dev/null >/dev/null 2>&1 &" +
  ' exec "$0" "$@" 3<&-';

function start(program, args) {
  if (process.platform === 'win32' || !existsSync('/bin/sh')) {
    return { child: spawn(program, args, { stdio: 'inherit' }), release() {} };
  }
  const child = spawn('/bin/sh', ['-c', kGuarded, program, ...args], {
    stdio: ['inherit', 'inherit', 'inherit', 'pipe'],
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

// Runs the program with this process's streams and ends as it ended: the same status, or the
// same signal, passed on to it while it runs so that a harness's kill reaches it.
function launch() {
  let program;
  try {
    program = programPath();
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
    process.exitCode = 1;
    return;
  }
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
      return;
    }
    process.kill(process.pid, signal);
    // Only reached for a signal that Node ignores or handles itself (SIGPIPE, SIGUSR1): the
    // shell's convention for a death by signal.
    process.exitCode = 128 + (constants.signals[signal] ?? 0);
  });
}

module.exports = { programPath, launch, platforms: Object.keys(programs) };
