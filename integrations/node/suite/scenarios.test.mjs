// The table of clients that every harness runs (tests/scenarios/clients.json), through the
// helper: each row's faults written with its typed options, its runs made with the helper's
// environment as the software under test makes them, the test ended by close(), and what that
// end says compared with the row's verdict.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { execFile, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { stubVop } from 'stub-vop';

const source = process.env.STUB_VOP_SOURCE_DIR;
const table = JSON.parse(readFileSync(join(source, 'tests/scenarios/clients.json'), 'utf8'));

// A step's fault as the helper's options.
function faultOptions(step) {
  const answer = (given) => ({
    ...(given.status === undefined ? {} : { status: given.status }),
    ...(given.reply ? { reply: true } : {}),
    ...(given.stdout === undefined ? {} : { lines: [{ stdout: given.stdout }] }),
    ...(given.hang ? { hang: true } : {}),
  });
  const options = step.may_go_unused ? { allowUnused: true } : {};
  if (step.cases) {
    options.cases = step.cases.map((each) => ({
      ...(each.when ? { when: each.when } : {}),
      ...(each.when_glob ? { whenGlob: each.when_glob } : {}),
      ...(each.words === undefined ? {} : { words: each.words }),
      ...(each.input_contains === undefined ? {} : { inputContains: each.input_contains }),
      answers: each.answers.map(answer),
    }));
    return options;
  }
  const answers = step.answers.map(answer);
  // The file's times and on-term come before its first answer: they are that answer's.
  if (step.times !== undefined) answers[0].times = step.times;
  if (step.on_term !== undefined) answers[0].onTerm = step.on_term;
  return { ...options, answers };
}

const exited = (child) => child.exitCode !== null || child.signalCode !== null;

async function scenario(row) {
  const vop = await stubVop();
  const started = new Map();
  const children = [];
  const foreign = [];
  try {
    for (const step of row.steps) {
      if ('fault' in step) {
        vop.fault(step.fault, faultOptions(step));
      } else if ('clear_fault' in step) {
        vop.clearFault(step.clear_fault);
      } else if ('run' in step) {
        const input = 'a'.repeat(step.input_pad ?? 0) + (step.input ?? '');
        assert.equal((await vop.run(step.run, { input })).status, step.status, step.run.join(' '));
      } else if ('run_cleared' in step) {
        const status = await new Promise((done) => {
          const child = execFile(join(vop.binDir, 'vop'), step.run_cleared, { env: {} }, (error) =>
            done(error ? error.code : 0),
          );
          child.stdin.end();
        });
        assert.equal(status, step.status);
      } else if ('start' in step) {
        // The software under test's own run, which the helper does not know of.
        const child = spawn('vop', step.start, { env: vop.env, stdio: ['pipe', 'pipe', 'ignore'] });
        children.push(child);
        started.set(step.as ?? '', child);
        if (step.line !== undefined) {
          assert.equal((await once(child.stdout, 'data')).toString(), step.line);
        }
        child.stdout.resume();
        if (step.await_run_file) {
          const runs = join(vop.dir, '.stub-vop');
          const listed = () => existsSync(runs) && readdirSync(runs).some((n) => n.startsWith('run-'));
          for (let tries = 0; !listed(); tries++) {
            assert.ok(tries < 4000, 'no run file');
            await sleep(5);
          }
        }
      } else if ('finish' in step) {
        const child = started.get(step.finish);
        const ended = once(child, 'exit');
        child.stdin.end();
        assert.equal((await ended)[0], step.status);
      } else if ('log' in step) {
        writeFileSync(join(vop.dir, 'calls.jsonl'), '');
      } else if ('allow' in step) {
        const allows = {
          refused: vop.expectRefusals,
          env_cleared: vop.allowClearedEnvironment,
          alive: vop.allowLeftRunning,
        };
        assert.ok(Object.hasOwn(allows, step.allow), `no allow ${step.allow}`);
        allows[step.allow]();
      } else if ('foreign_run' in step) {
        // A run in a sandbox of its own: its file names the pid it has there, which here is an
        // unrelated process's, and its lock is held.
        const unrelated = spawn('sleep', ['60'], { stdio: 'ignore' });
        foreign.push(unrelated);
        mkdirSync(join(vop.dir, '.stub-vop'), { recursive: true });
        const file = join(vop.dir, '.stub-vop', `run-${unrelated.pid}-0123456789abcdef`);
        const record = { pid: unrelated.pid, args: step.foreign_run, pid_ns: 1 };
        writeFileSync(file, `${JSON.stringify(record)}\n`);
        // A group of its own, so that its sleep, which holds the lock, ends with it.
        foreign.push(spawn('flock', [file, 'sleep', '60'], { stdio: 'ignore', detached: true }));
        for (let tries = 0; spawnSync('flock', ['-n', file, 'true']).status === 0; tries++) {
          assert.ok(tries < 4000, 'the lock was never held');
          await sleep(5);
        }
      } else {
        assert.fail(`a step this runner does not know: ${JSON.stringify(step)}`);
      }
    }
  } catch (error) {
    vop.expectRefusals();
    vop.allowLeftRunning();
    await vop.close().catch(() => {});
    throw error;
  }
  const failure = await vop.close().then(() => undefined, (error) => error);
  // Every run the test started has ended by then, but the unrelated process.
  for (const child of children) {
    if (!exited(child)) {
      const ended = once(child, 'exit');
      const late = setTimeout(() => child.kill('SIGKILL'), 5000);
      await ended;
      clearTimeout(late);
      assert.notEqual(child.signalCode, 'SIGKILL', 'a started run outlived the end of the test');
    }
  }
  if (foreign.length > 0) assert.ok(!exited(foreign[0]), 'the unrelated process was signalled');
  for (const [index, child] of foreign.entries()) {
    if (index === 0) child.kill('SIGKILL');
    else process.kill(-child.pid, 'SIGKILL');
  }
  return failure;
}

const blind = Boolean(process.env.STUB_VOP_BLIND_TO_ITS_PATH);

test('every client of the table ends its test as the table says', async (t) => {
  for (const row of table.scenarios) {
    const skip =
      (row.posix && process.platform === 'win32' && 'not on Windows') ||
      (row.sees_its_path && blind && 'this build never looks beside itself');
    await t.test(row.name, { skip }, async () => {
      const saved = process.env.LC_ALL;
      if (row.locale) process.env.LC_ALL = row.locale;
      let failure;
      try {
        failure = await scenario(row);
      } finally {
        if (saved === undefined) delete process.env.LC_ALL;
        else process.env.LC_ALL = saved;
      }
      if (row.verdict === 'clean') {
        assert.equal(failure, undefined, failure?.message);
        return;
      }
      assert.ok(failure, 'the test passed');
      const kinds = failure.message.split('\n').map((line) => line.split(': ')[0]);
      assert.deepEqual(kinds.sort(), row.kinds, failure.message);
      assert.deepEqual(failure.findings.map((finding) => finding.kind).sort(), row.kinds);
    });
  }
});
