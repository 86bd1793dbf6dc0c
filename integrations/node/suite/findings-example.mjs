import { test } from 'node:test';
import assert from 'node:assert/strict';
import { StubVopFindings, stubVop } from 'stub-vop';

test('a client that never retries leaves an answer unused', async () => {
  const vop = await stubVop();
  vop.fault('seed', { answers: [{ status: 1 }, { reply: true }] });
  await vop.run(['api', '--adapter', 'mobile', 'seed']);
  const error = await vop.close().catch((e) => e);
  assert.ok(error instanceof StubVopFindings);
  assert.deepEqual(error.findings.map((finding) => [finding.kind, finding.used]), [['unused', 1]]);
});
