import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { stubVop } from 'stub-vop';

// The software under test: it runs `vop` by name, as it does in production.
async function endpoints(env) {
  const words = ['endpoint', 'list', '--json', '--show-all'];
  const { stdout } = await promisify(execFile)('vop', words, { env });
  return JSON.parse(stdout).subnets.flatMap((subnet) => subnet.endpoints.map((e) => e.id));
}

test('a failing gateway is an error', async (t) => {
  const vop = await stubVop(t);
  vop.fault('list', { status: 1, stderr: 'vop: gateway unreachable' });
  await assert.rejects(endpoints(vop.env), /vop: gateway unreachable/);
  vop.fault('list', { status: 0, stdout: 'not json' });
  await assert.rejects(endpoints(vop.env), SyntaxError);
});

test('lists the endpoints', async (t) => {
  const vop = await stubVop(t);
  assert.deepEqual(await endpoints(vop.env), ['star-1']);
  vop.assertCalls([['endpoint', 'list', '--json', '--show-all']]);
});

test('one event per arming', async (t) => {
  const vop = await stubVop(t);
  vop.arm();
  const { stdout } = await vop.run(['api', '--adapter', 'mobile', 'poll', 'inbox']);
  assert.match(stdout, /^<EVENT type="msg"/);
  assert.equal(vop.fired(), true);
});
