// How a Node suite drives `vop` with the built-in test runner.
//
// execFile() and exec() leave the child's standard input open as a pipe, so `vop send` would
// wait for ever: end it (child.stdin.end()), or spawn with stdio ['ignore', ...].
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, symlinkSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, delimiter } from 'node:path';
import { createInterface } from 'node:readline';

const program = process.env.STUB_VOP ? resolve(process.env.STUB_VOP) : 'stub-vop';

// Each test: its own bin/vop and its own handshake directory.
function setUp(t) {
  const root = mkdtempSync(join(tmpdir(), 'vop-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  mkdirSync(join(root, 'bin'));
  mkdirSync(join(root, 'handshake'));
  symlinkSync(program, join(root, 'bin', 'vop'));
  const env = { ...process.env, PATH: join(root, 'bin') + delimiter + process.env.PATH,
                STUB_VOP_DIR: join(root, 'handshake') };
  return { env, handshake: env.STUB_VOP_DIR };
}

// Runs vop to its end with standard input closed.
function vop(env, ...words) {
  return new Promise((done) => {
    const child = execFile('vop', words, { env }, (error, stdout, stderr) =>
      done({ status: error ? error.code : 0, stdout, stderr }));
    child.stdin.end();
  });
}

test('send answers once its input has ended', async (t) => {
  const { env } = setUp(t);
  assert.deepEqual(await vop(env, 'send', 'hello'), { status: 0, stdout: 'QUEUED:hello\n', stderr: '' });
});

test('refusal', async (t) => {
  const { env } = setUp(t);
  const done = await vop(env, 'endpoint', 'list');
  assert.equal(done.status, 2);
  assert.equal(done.stderr, 'stub-vop: unexpected args ["endpoint", "list"]\n');
});

test('one event per arming', async (t) => {
  const { env, handshake } = setUp(t);
  const poll = async () => (await vop(env, 'api', '--adapter', 'mobile', 'poll', 'inbox')).stdout;
  assert.equal(await poll(), '');
  writeFileSync(join(handshake, 'emit-event'), '');
  assert.match(await poll(), /^<EVENT type="msg" from="agent-a" .*<\/EVENT>\n$/);
  assert.equal(await poll(), '');
  assert.equal(readFileSync(join(handshake, 'event-emitted'), 'utf8'), '1');
});

test('follow stream, line by line', async (t) => {
  const { env } = setUp(t);
  const follow = spawn('vop', ['endpoint', 'digest', 'star-1', '--follow', '--json'],
                       { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: follow.stdout })[Symbol.asyncIterator]();
  const first = JSON.parse((await lines.next()).value);
  const second = JSON.parse((await lines.next()).value);
  assert.deepEqual([first.version, second.version], [1, 2]);
  assert.equal((await lines.next()).value, '');  // keep-alive
  const ended = new Promise((done) => follow.on('exit', (code, signal) => done(signal)));
  follow.kill('SIGTERM');
  assert.equal(await ended, 'SIGTERM');
});
