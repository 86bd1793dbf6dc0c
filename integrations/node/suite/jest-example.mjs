import { afterEach, beforeEach, expect, test } from '@jest/globals';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { stubVop } from 'stub-vop';

// The software under test: it runs `vop` by name, as it does in production.
async function endpoints(env) {
  const words = ['endpoint', 'list', '--json', '--show-all'];
  const { stdout } = await promisify(execFile)('vop', words, { env });
  return JSON.parse(stdout).subnets.flatMap((subnet) => subnet.endpoints.map((e) => e.id));
}

// Jest gives a test no context: the helper is made before each test and closed after it.
/** @type {import('stub-vop').StubVop} */
let vop;
beforeEach(async () => {
  vop = await stubVop();
});
afterEach(() => vop.close());

test('a gateway that fails once is an error, then it answers', async () => {
  vop.fault('list', {
    answers: [{ status: 1, lines: [{ stderr: 'vop: gateway unreachable' }] }, { reply: true }],
  });
  await expect(endpoints(vop.env)).rejects.toThrow(/vop: gateway unreachable/);
  expect(await endpoints(vop.env)).toEqual(['star-1']);
});
