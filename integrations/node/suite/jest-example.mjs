import { expect, test } from '@jest/globals';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { withStubVop } from 'stub-vop';

// The software under test: it runs `vop` by name, as it does in production.
async function endpoints(env) {
  const words = ['endpoint', 'list', '--json', '--show-all'];
  const { stdout } = await promisify(execFile)('vop', words, { env });
  return JSON.parse(stdout).subnets.flatMap((subnet) => subnet.endpoints.map((e) => e.id));
}

// Jest gives a test no context, and runs no beforeEach for test.concurrent: withStubVop gives
// the test its own helper, and closes it when the test has ended.
test.concurrent(
  'a gateway that fails once is an error, then it answers',
  withStubVop(async (vop) => {
    vop.fault('list', {
      answers: [{ status: 1, lines: [{ stderr: 'vop: gateway unreachable' }] }, { reply: true }],
    });
    await expect(endpoints(vop.env)).rejects.toThrow(/vop: gateway unreachable/);
    expect(await endpoints(vop.env)).toEqual(['star-1']);
    vop.assertCalled(['endpoint', 'list', '--json', '--show-all'], { times: 2 });
  }),
);

test.concurrent(
  'a vop that is not installed is an error',
  withStubVop(async (vop) => {
    vop.takeAway();
    await expect(endpoints(vop.env)).rejects.toThrow(/ENOENT/);
    vop.assertNotCalled();
  }),
);
