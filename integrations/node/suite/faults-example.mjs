import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { stubVop } from 'stub-vop';

// The software under test: one endpoint's digest, with as many tries and as long a wait for
// each as it is given.
async function digest(env, id, { tries = 1, timeout = 0 } = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      const words = ['endpoint', 'digest', id, '--json'];
      const { stdout } = await promisify(execFile)('vop', words, { env, timeout });
      return JSON.parse(stdout);
    } catch (error) {
      if (attempt === tries) throw error;
    }
  }
}

test('a gateway that fails twice is tried again until it answers', async (t) => {
  const vop = await stubVop(t);
  vop.fault('digest', {
    answers: [
      { status: 1, lines: [{ stderr: 'vop: gateway unreachable' }], times: 2 },
      { reply: true },
    ],
  });
  assert.equal((await digest(vop.env, 'star-1', { tries: 3 })).turns.length, 1);
  // Each run used the next answer.
  vop.assertCalls([{ answer: 1 }, { answer: 2 }, { answer: 3 }]);
});

test('one endpoint fails, the others answer', async (t) => {
  const vop = await stubVop(t);
  // Word 3 of `endpoint digest <id> --json` is the id.
  vop.fault('digest', { when: { 3: 'star-2' }, status: 1, stderr: 'vop: no such endpoint' });
  assert.equal((await digest(vop.env, 'star-1')).turns.length, 1);
  await assert.rejects(digest(vop.env, 'star-2'), /vop: no such endpoint/);
  vop.assertCalled(['endpoint', 'digest', /^star-/, '--json'], { times: 2 });
});

test('a slow gateway is waited for as long as the client allows', async (t) => {
  const vop = await stubVop(t);
  vop.fault('digest', { delayMs: 500, reply: true });
  await assert.rejects(digest(vop.env, 'star-1', { timeout: 100 }), { killed: true });
  assert.equal((await digest(vop.env, 'star-1', { timeout: 10_000 })).turns.length, 1);
});

test('a crash is seen as the signal that ended it', async (t) => {
  const vop = await stubVop(t);
  vop.fault('digest', { signal: 'SIGSEGV' });
  await assert.rejects(digest(vop.env, 'star-1'), { signal: 'SIGSEGV' });
});

test('a test that expects a refusal says so', async (t) => {
  const vop = await stubVop(t);
  // Without this, the refused run below would fail the test when it ends.
  vop.expectRefusals();
  const { status, stderr } = await vop.run(['endpoint', 'list', '--show-all', '--json']);
  assert.equal(status, 2);
  assert.match(stderr, /^stub-vop: unexpected args/);
  vop.assertCalled({ refused: true }, { times: 1 });
});

test('a vop that is not installed is an error', async (t) => {
  const vop = await stubVop(t);
  vop.takeAway(); // or takeAway('not-executable'): EACCES
  await assert.rejects(digest(vop.env, 'star-1'), { code: 'ENOENT' });
  vop.assertNotCalled();
});
