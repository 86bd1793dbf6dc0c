import { expect, test } from 'vitest';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { stubVop } from 'stub-vop';

// The software under test: it runs `vop` by name, as it does in production.
async function endpoints(env) {
  const words = ['endpoint', 'list', '--json', '--show-all'];
  const { stdout } = await promisify(execFile)('vop', words, { env });
  return JSON.parse(stdout).subnets.flatMap((subnet) => subnet.endpoints.map((e) => e.id));
}

// Vitest's test context serves as node:test's does: what the helper made is undone when the
// test has finished.
test('a gateway that fails once is an error, then it answers', async (context) => {
  const vop = await stubVop(context);
  vop.fault('list', {
    answers: [{ status: 1, lines: [{ stderr: 'vop: gateway unreachable' }] }, { reply: true }],
  });
  await expect(endpoints(vop.env)).rejects.toThrow(/vop: gateway unreachable/);
  expect(await endpoints(vop.env)).toEqual(['star-1']);
});
