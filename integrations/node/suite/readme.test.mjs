// The package README's examples are the example files here, word for word, and the node:test
// ones pass (frameworks.test.mjs runs the others); the project's README, where the suite runs
// from its source tree, shows the start of the first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { packageDir, runNode } from './support.mjs';

const example = (name) => fileURLToPath(new URL(name, import.meta.url));
const underNodeTest = ['readme-example.mjs', 'faults-example.mjs', 'findings-example.mjs'];
const examples = [...underNodeTest.slice(0, 2), 'vitest-example.mjs', 'jest-example.mjs'];
examples.push(underNodeTest[2]);

test("the README's examples are the ones that run here", () => {
  const readme = readFileSync(join(packageDir, 'README.md'), 'utf8');
  const blocks = [...readme.matchAll(/^```js\n(.*?)^```$/gms)].map((block) => block[1]);
  assert.deepEqual(
    blocks,
    examples.map((name) => readFileSync(example(name), 'utf8')),
  );
});

const projectReadme = process.env.STUB_VOP_PROJECT_README;
const outsideSource = !projectReadme && "the project's README is in its source tree only";
test("the project README's node:test example is the start of it", { skip: outsideSource }, () => {
  const readme = readFileSync(projectReadme, 'utf8');
  const block = readme.match(/^### node\n.*?^```js\n(.*?)^```$/ms);
  assert.ok(block, 'the README has a js block under "### node"');
  assert.ok(readFileSync(example('readme-example.mjs'), 'utf8').startsWith(block[1]));
});

test("the README's node:test examples pass", async () => {
  const { status, stdout, stderr } = await runNode(['--test', ...underNodeTest.map(example)]);
  assert.equal(status, 0, stdout + stderr);
});
