// Where the package that the suite runs against is installed, what a test left running, and
// runs of node itself.
import { execFile } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

export const packageDir = fileURLToPath(new URL('.', import.meta.resolve('stub-vop/package.json')));

// Linux only: the processes whose environment has STUB_VOP_DIR set to `dir`, the one a test's
// helper made, so that processes of other tests running at the same time are not counted.
function processesOf(dir) {
  const entry = Buffer.from(`\0STUB_VOP_DIR=${dir}\0`);
  return readdirSync('/proc').filter((name) => {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) return false;
    try {
      return Buffer.concat([Buffer.from('\0'), readFileSync(`/proc/${name}/environ`)]).includes(
        entry,
      );
    } catch {
      return false; // ended meanwhile
    }
  });
}

// The command lines of the processes of `dir` still there after a few seconds: none, once every
// process that was ended has gone.
export async function leftRunning(dir) {
  for (let tries = 0; ; tries++) {
    const pids = processesOf(dir);
    if (pids.length === 0 || tries === 50) {
      return pids.map((pid) => {
        try {
          return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ').trim();
        } catch {
          return pid;
        }
      });
    }
    await sleep(100);
  }
}

// Runs node with `args` to its end, with no input. The test runner's marker for the processes it
// starts is left out of the environment, so that a test runner inside reports as it would
// alone. `node` is another release's node to run.
export function runNode(args, env = process.env, node = process.execPath) {
  const { NODE_TEST_CONTEXT, ...own } = env;
  return new Promise((done) => {
    const child = execFile(node, args, { env: own }, (error, stdout, stderr) =>
      done({ status: error ? error.code : 0, stdout, stderr }),
    );
    child.stdin.end();
  });
}
