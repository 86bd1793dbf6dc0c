// How a Node suite drives `vop` with the built-in test runner and the package's helper.
//
// execFile() and exec() leave the child's standard input open as a pipe, so `vop send` would
// wait for ever: end it (child.stdin.end()), or spawn with stdio ['ignore', ...]; vop.run()
// closes it after its input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { stubVop } from 'stub-vop';

test('send answers once its input has ended', async (t) => {
  const vop = await stubVop(t);
  assert.deepEqual(await vop.run(['send', 'hello'], { input: 'payload' }), {
    status: 0,
    signal: null,
    stdout: 'QUEUED:hello\n',
    stderr: '',
  });
});

test('refusal', async (t) => {
  const vop = await stubVop(t);
  vop.expectRefusals();
  const done = await vop.run(['endpoint', 'list']);
  assert.equal(done.status, 2);
  assert.equal(done.stderr, 'stub-vop: unexpected args ["endpoint", "list"]\n');
});

test('one event per arming', async (t) => {
  const vop = await stubVop(t);
  const poll = async () => (await vop.run(['api', '--adapter', 'mobile', 'poll', 'inbox'])).stdout;
  vop.rearm(); // nothing to remove yet
  assert.equal(await poll(), '');
  vop.arm();
  const event = await poll();
  assert.match(event, /^<EVENT type="msg" from="agent-a" .*<\/EVENT>\n$/);
  assert.equal(vop.fired(), true);
  assert.equal(await poll(), '');
  vop.rearm();
  assert.equal(vop.fired(), false);
  assert.equal(await poll(), event);
});

test('software under test that runs `vop` by name with env gets stub-vop', async (t) => {
  const vop = await stubVop(t);
  const stdout = await new Promise((done, failed) => {
    const child = execFile(
      'vop',
      ['api', '--adapter', 'mobile', 'bind', 'dev-1'],
      { env: vop.env },
      (error, out) => (error ? failed(error) : done(out)),
    );
    child.stdin.end();
  });
  assert.equal(stdout, 'BOUND:dev-1 token=mock-gw-secret\n');
});

test('follow stream, line by line', async (t) => {
  const vop = await stubVop(t);
  const follow = vop.spawn('vop', ['endpoint', 'digest', 'star-1', '--follow', '--json'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: follow.stdout })[Symbol.asyncIterator]();
  const first = JSON.parse((await lines.next()).value);
  const second = JSON.parse((await lines.next()).value);
  assert.deepEqual([first.version, second.version], [1, 2]);
  assert.equal((await lines.next()).value, ''); // keep-alive
  follow.kill('SIGTERM');
  assert.deepEqual(await once(follow, 'exit'), [null, 'SIGTERM']);
});
