// The package README's example is readme-example.mjs, word for word, and passes; the project's
// README, where the suite runs from its source tree, shows the start of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { packageDir } from './support.mjs';

const example = fileURLToPath(new URL('readme-example.mjs', import.meta.url));

test("the README's example is the one that runs here", () => {
  const readme = readFileSync(join(packageDir, 'README.md'), 'utf8');
  const block = readme.match(/^```js\n(.*?)^```$/ms);
  assert.ok(block, 'the README has a js block');
  assert.equal(block[1], readFileSync(example, 'utf8'));
});

const projectReadme = process.env.STUB_VOP_PROJECT_README;
const outsideSource = !projectReadme && "the project's README is in its source tree only";
test("the project README's node:test example is the start of it", { skip: outsideSource }, () => {
  const readme = readFileSync(projectReadme, 'utf8');
  const block = readme.match(/^### node:test\n.*?^```js\n(.*?)^```$/ms);
  assert.ok(block, 'the README has a js block under "### node:test"');
  assert.ok(readFileSync(example, 'utf8').startsWith(block[1]));
});

test("the README's example passes", async () => {
  const { status, output } = await new Promise((done) => {
    const child = execFile(process.execPath, ['--test', example], (error, stdout, stderr) =>
      done({ status: error ? error.code : 0, output: stdout + stderr }),
    );
    child.stdin.end();
  });
  assert.equal(status, 0, output);
});
