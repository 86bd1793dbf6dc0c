// How the program answers the fault files that the helper writes: the error paths of software
// under test, one test at a time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { stubVop } from 'stub-vop';

test('a fault replaces the reply and the status, and the log names it', async (t) => {
  const vop = await stubVop(t);
  const cases = [
    [
      'seed',
      ['api', '--adapter', 'mobile', 'seed'],
      { status: 3, stdout: 'not json', stderr: ['vop: gateway unreachable', ''] },
      { status: 3, signal: null, stdout: 'not json\n', stderr: 'vop: gateway unreachable\n\n' },
    ],
    [
      'list',
      ['endpoint', 'list', '--json', '--show-all'],
      { status: 0, stdout: '{"self":null,"subnets":[],"local":[]}' },
      { status: 0, signal: null, stdout: '{"self":null,"subnets":[],"local":[]}\n', stderr: '' },
    ],
    [
      'after',
      ['endpoint', 'digest', 'star-1', '--json', '--after', '5'],
      {},
      { status: 1, signal: null, stdout: '', stderr: '' },
    ],
  ];
  for (const [command, args, fault, expected] of cases) {
    vop.fault(command, fault);
    assert.deepEqual(await vop.run(args), expected, command);
    const call = vop.calls().at(-1);
    assert.deepEqual(call, { args, fault: `fault-${command}`, answer: 1 }, command);
    vop.clearFault(command);
    assert.equal((await vop.run(args)).status, 0, `${command} after clearFault`);
  }
});

test('an answer of only times is the default answer of a fault, that many times', async (t) => {
  const vop = await stubVop(t);
  const seed = ['api', '--adapter', 'mobile', 'seed'];
  vop.fault('seed', { answers: [{ times: 2 }, { reply: true }] });
  const statuses = [];
  for (let run = 0; run < 3; run++) statuses.push((await vop.run(seed)).status);
  assert.deepEqual(statuses, [1, 1, 0]);
  vop.assertCalls([{ answer: 1 }, { answer: 2 }, { answer: 3 }]);
});

test('a fault with once fails the first run only', async (t) => {
  const vop = await stubVop(t);
  const bind = ['api', '--adapter', 'mobile', 'bind', 'dev-1'];
  vop.fault('bind', { status: 4, once: true });
  assert.equal((await vop.run(bind)).status, 4);
  assert.deepEqual(await vop.run(bind), {
    status: 0,
    signal: null,
    stdout: 'BOUND:dev-1 token=mock-gw-secret\n',
    stderr: '',
  });
  // The file stays, used up: every later run answers as usual.
  assert.equal(existsSync(join(vop.dir, 'fault-bind')), true);
  assert.equal((await vop.run(bind)).status, 0);
});

test('a hanging fault stays alive until killed, and a delay holds the answer back', async (t) => {
  const vop = await stubVop(t);
  vop.fault('send', { hang: true, stdout: 'partial' });
  const send = vop.spawn('vop', ['send', 'hi'], { stdio: ['ignore', 'pipe', 'inherit'] });
  assert.equal((await once(send.stdout, 'data')).toString(), 'partial\n');
  await new Promise((later) => setTimeout(later, 300));
  assert.equal(send.exitCode, null, 'still running');
  send.kill('SIGTERM');
  assert.deepEqual(await once(send, 'exit'), [null, 'SIGTERM']);

  vop.fault('digest', { delayMs: 300, status: 0, stdout: '{}' });
  const started = Date.now();
  const done = await vop.run(['endpoint', 'digest', 'star-1', '--json']);
  assert.equal(done.stdout, '{}\n');
  assert.ok(Date.now() - started >= 250, 'held back');
});

test('a faulted poll spends no event, and a faulted send still reads its input', async (t) => {
  const vop = await stubVop(t);
  const poll = ['api', '--adapter', 'mobile', 'poll', 'inbox'];
  vop.arm();
  vop.fault('poll', { status: 0 });
  assert.equal((await vop.run(poll)).stdout, '');
  assert.equal(vop.fired(), false);
  vop.clearFault('poll');
  assert.match((await vop.run(poll)).stdout, /^<EVENT /);

  vop.fault('send', { status: 9 });
  assert.equal((await vop.run(['send', 'm'], { input: 'payload' })).status, 9);
  assert.deepEqual(vop.calls().at(-1), {
    args: ['send', 'm'],
    fault: 'fault-send',
    answer: 1,
    stdin: 'payload',
    stdin_bytes: 7,
  });
});

test('exact bytes, cases and what a termination request does', async (t) => {
  const vop = await stubVop(t);
  vop.fault('list', {
    lines: [
      { stdoutText: 'partial' },
      { stdoutBytes: Buffer.from('ok\r\n\0') },
      { stderrText: 'no line feed' },
      { stderrBytes: new Uint8Array([0x21]) },
    ],
    status: 0,
  });
  assert.deepEqual(await vop.run(['endpoint', 'list', '--json', '--show-all']), {
    status: 0,
    signal: null,
    stdout: 'partialok\r\n\0',
    stderr: 'no line feed!',
  });

  // star-2 fails twice, then answers; any other star with 4 words fails with 4; the rest answer.
  vop.fault('digest', {
    cases: [
      { when: { 3: 'star-2' }, answers: [{ status: 1, times: 2 }, { reply: true }] },
      { whenGlob: { 3: 'star-?' }, words: 4, status: 4 },
    ],
  });
  const digest = async (...words) => (await vop.run(['endpoint', 'digest', ...words])).status;
  const statuses = [];
  for (const id of ['star-2', 'star-2', 'star-2', 'star-9', 'star-10']) {
    statuses.push(await digest(id, '--json'));
  }
  assert.deepEqual(statuses, [1, 1, 0, 4, 0]);
  vop.assertCalled(['endpoint', 'digest', 'star-9', '--json'], { times: 1 });
  vop.assertCalled({ args: ['endpoint', 'digest', 'star-9', '--json'], answer: 1 });

  vop.fault('send', { inputContains: ['"retry"', 'true'], status: 75 });
  assert.equal((await vop.run(['send', 'hi'], { input: 'first try' })).status, 0);
  assert.equal((await vop.run(['send', 'hi'], { input: '{"retry": true}' })).status, 75);

  if (process.platform === 'win32') return; // a kill there cannot be caught
  const hanging = async (onTerm) => {
    vop.fault('listen', { stdout: 'waiting', hang: true, onTerm });
    const child = vop.spawn('vop', ['api', '--adapter', 'mobile', 'listen'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const stderr = [];
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    await once(child.stdout, 'data');
    child.kill('SIGTERM');
    return { child, stderr };
  };
  const clean = await hanging({ status: 0, lines: [{ stderr: 'vop: interrupted' }] });
  assert.deepEqual(await once(clean.child, 'exit'), [0, null]);
  assert.equal(Buffer.concat(clean.stderr).toString(), 'vop: interrupted\n');
  const stubborn = await hanging('ignore');
  await sleep(200);
  assert.equal(stubborn.child.exitCode ?? stubborn.child.signalCode, null, 'SIGTERM ignored');
  stubborn.child.kill('SIGKILL');
  assert.deepEqual(await once(stubborn.child, 'exit'), [null, 'SIGKILL']);
});
