// The package under Vitest and Jest: their README examples pass, a refused run fails its test
// there as under node:test, Vitest's skip() ends a test without a program; and index.d.ts types
// every example, as the TypeScript compiler reads them. The runners and the compiler are the
// ones that integrations/node/run installed, in STUB_VOP_NODE_FRAMEWORKS.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { packageDir, runNode } from './support.mjs';

const frameworks = process.env.STUB_VOP_NODE_FRAMEWORKS;
const here = fileURLToPath(new URL('.', import.meta.url));

// The project the runners run in: its node_modules holds the package and the frameworks.
let project;
before(() => {
  assert.ok(frameworks, 'STUB_VOP_NODE_FRAMEWORKS is not set: run the suite with its run script');
  project = mkdtempSync(join(tmpdir(), 'stub-vop-frameworks-'));
  const modules = join(project, 'node_modules');
  mkdirSync(modules);
  for (const name of readdirSync(join(frameworks, 'node_modules'))) {
    symlinkSync(join(frameworks, 'node_modules', name), join(modules, name));
  }
  symlinkSync(packageDir, join(modules, 'stub-vop'));
  for (const runner of ['vitest', 'jest']) {
    mkdirSync(join(project, runner));
    copyFileSync(join(here, `${runner}-example.mjs`), join(project, runner, 'example.test.mjs'));
  }
});
after(() => rmSync(project, { recursive: true, force: true }));

// Runs a runner that writes its report to `reportFile` in Jest's JSON form (which Vitest's JSON
// reporter writes too), and gives each test's status and first failure message, by title.
async function results(args, reportFile) {
  const { stdout, stderr } = await runNode(args);
  assert.ok(existsSync(reportFile), `no report from ${args.join(' ')}:\n${stdout}${stderr}`);
  const report = JSON.parse(readFileSync(reportFile, 'utf8'));
  return Object.fromEntries(
    report.testResults.flatMap((file) =>
      file.assertionResults.map((result) => [
        result.title,
        // The first line of each failure: a test that failed twice shows both.
        [result.status, result.failureMessages.map((text) => text.split('\n')[0]).join(' | ')],
      ]),
    ),
  );
}

// Beside each example: a test with a refused run, made as the example makes its tests.
const refusedUnderVitest = `import { test } from 'vitest';
import { stubVop } from 'stub-vop';

test('a refused run fails the test', async (context) => {
  const vop = await stubVop(context);
  await vop.run(['frobnicate']);
});
`;
const refusedUnderJest = `import { afterEach, beforeEach, test } from '@jest/globals';
import { stubVop } from 'stub-vop';

let vop;
beforeEach(async () => {
  vop = await stubVop();
});
afterEach(() => vop.close());

test('a refused run fails the test', async () => {
  await vop.run(['frobnicate']);
});
`;
// And the same under test.concurrent, and a test whose program is missing, which fails once.
const underJestConcurrently = `import { test } from '@jest/globals';
import { withStubVop } from 'stub-vop';

test.concurrent(
  'a refused run fails the concurrent test',
  withStubVop(async (vop) => {
    await vop.run(['frobnicate']);
  }),
);

test.concurrent(
  'a refused run and a failure',
  withStubVop(async (vop) => {
    await vop.run(['frobnicate']);
    throw new Error('the test failed');
  }),
);
`;
const missingUnderJest = `import { test } from '@jest/globals';
import { withStubVop } from 'stub-vop';

Object.defineProperty(process, 'platform', { value: 'freebsd' });

test.concurrent(
  'a test without program',
  withStubVop(async () => {}),
);
`;
const refused = [
  'failed',
  'StubVopFindings: refused: vop refused a run: ["frobnicate"] (its words match no command, or ' +
    "its command's fault file is wrong: the run's standard error says which)",
];
const titles = (name) => {
  const text = readFileSync(join(here, name), 'utf8');
  return [...text.matchAll(/^test(?:\.concurrent)?\(\s*'(.*?)'/gm)].map((match) => match[1]);
};

test('Vitest: the example passes, a refused run fails, a missing program skips', async () => {
  const dir = join(project, 'vitest');
  writeFileSync(join(dir, 'refused.test.mjs'), refusedUnderVitest);
  writeFileSync(
    join(dir, 'missing.test.mjs'),
    `import { test } from 'vitest';
import { stubVop } from 'stub-vop';

test('a test without program', async (context) => {
  Object.defineProperty(process, 'platform', { value: 'freebsd' });
  process.env.STUB_VOP_MISSING = 'skip';
  await stubVop(context);
});
`,
  );
  const report = join(project, 'vitest.json');
  const vitest = join(project, 'node_modules', 'vitest', 'vitest.mjs');
  const args = [vitest, 'run', '--root', dir, '--reporter=json', `--outputFile=${report}`];
  const passed = titles('vitest-example.mjs').map((title) => [title, ['passed', '']]);
  assert.deepEqual(await results(args, report), {
    ...Object.fromEntries(passed),
    'a refused run fails the test': refused,
    'a test without program': ['skipped', ''],
  });
});

// Node's arguments for Jest on the tests in `dir`, one at a time, with these flags and its JSON
// report in `report`.
function jestArgs(dir, report, ...flags) {
  const config = {
    rootDir: dir,
    testEnvironment: 'node',
    testMatch: ['**/*.test.mjs'],
    transform: {},
    cacheDirectory: join(project, 'jest-cache'),
  };
  const jest = join(project, 'node_modules', 'jest', 'bin', 'jest.js');
  return ['--experimental-vm-modules', jest, '--runInBand', ...flags, '--json',
    `--outputFile=${report}`, '--config', JSON.stringify(config)];
}

test('Jest: the example passes, a refused run fails its test, also run concurrently', async () => {
  const dir = join(project, 'jest');
  writeFileSync(join(dir, 'refused.test.mjs'), refusedUnderJest);
  writeFileSync(join(dir, 'concurrent.test.mjs'), underJestConcurrently);
  writeFileSync(join(dir, 'missing.test.mjs'), missingUnderJest);
  const report = join(project, 'jest.json');
  const args = jestArgs(dir, report);
  const passed = titles('jest-example.mjs').map((title) => [title, ['passed', '']]);
  assert.deepEqual(await results(args, report), {
    ...Object.fromEntries(passed),
    'a refused run fails the test': refused,
    'a refused run fails the concurrent test': refused,
    'a refused run and a failure': ['failed', 'AggregateError: the test failed'],
    'a test without program': [
      'failed',
      'Error: stub-vop: no program for freebsd-x64; there are programs for linux-x64, ' +
        'linux-arm64, win32-x64, darwin-arm64, darwin-x64; no stub-vop program: set STUB_VOP to ' +
        'the path of a build, or put stub-vop on PATH (a source tree builds it with: cmake ' +
        '--preset release && cmake --build --preset release --target stub-vop) ' +
        '(STUB_VOP_MISSING=skip skips the tests that need it)',
    ],
  });
});

test("index.d.ts types the README's examples and everything the module exports", async () => {
  const examples = ['readme-example.mjs', 'faults-example.mjs', 'findings-example.mjs'];
  for (const name of examples) copyFileSync(join(here, name), join(project, name));
  examples.push('exports.mjs');
  // Each export, used as index.d.ts says; and no export that it leaves out.
  const exported = Object.keys(await import('stub-vop')).sort();
  assert.deepEqual(exported, [
    'StubVopFindings',
    'commands',
    'faultKeys',
    'programPath',
    'signals',
    'skipIfMissing',
    'stubVop',
    'withStubVop',
  ]);
  writeFileSync(
    join(project, 'exports.mjs'),
    `import { ${exported.join(', ')} } from 'stub-vop';
/** @type {(readonly string[])[]} */
const lists = [commands, faultKeys, signals];
/** @type {string} */
const path = programPath();
/** @type {string | false} */
const reason = skipIfMissing();
const vop = await stubVop(undefined, { waitLimitMs: 'none' });
/** @type {string} */
const companion = vop.companion;
vop.assertCalled({ env: { LANG: /^C/, TZ: null } });
const error = await vop.close().catch((/** @type {unknown} */ e) => e);
if (error instanceof StubVopFindings) {
  /** @type {string[]} */
  const kinds = error.findings.map((finding) => finding.kind + finding.message);
  console.log(kinds, error.verdict.verdict);
}
/** @type {() => Promise<number>} */
const wrapped = withStubVop(async (vop) => vop.dir.length, { waitLimitMs: 1000 });
console.log(lists, path, reason, companion, wrapped);
`,
  );
  const tsconfig = {
    compilerOptions: {
      allowJs: true,
      checkJs: true,
      noEmit: true,
      strict: true,
      // The examples' own functions are plain JavaScript; what is checked is their use of the
      // package.
      noImplicitAny: false,
      module: 'nodenext',
      moduleResolution: 'nodenext',
      target: 'es2022',
      types: ['node'],
    },
    files: [...examples, 'vitest/example.test.mjs', 'jest/example.test.mjs'],
  };
  writeFileSync(join(project, 'tsconfig.json'), JSON.stringify(tsconfig));
  const tsc = join(project, 'node_modules', 'typescript', 'bin', 'tsc');
  const { status, stdout, stderr } = await runNode([tsc, '-p', join(project, 'tsconfig.json')]);
  assert.equal(status, 0, stdout + stderr);
});

test("Jest: a test that Jest's time-out ends has its runs ended and its directory removed", async () => {
  const dir = join(project, 'jest-timeout');
  mkdirSync(dir);
  const left = join(project, 'left.json');
  writeFileSync(
    join(dir, 'timeout.test.mjs'),
    `import { test } from '@jest/globals';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { withStubVop } from 'stub-vop';

test(
  'a client that leaves a run that ignores the request to end, and never ends',
  withStubVop(async (vop) => {
    vop.fault('list', { onTerm: 'ignore', hang: true, stdout: 'waiting' });
    const run = spawn('vop', ['endpoint', 'list', '--json', '--show-all'], {
      env: vop.env,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    await new Promise((up) => run.stdout.once('data', up));
    writeFileSync(${JSON.stringify(left)}, JSON.stringify({ pid: run.pid, dir: vop.dir }));
    await new Promise(() => {});
  }),
  1000,
);
`,
  );
  const report = join(project, 'jest-timeout.json');
  // Ended as soon as its tests have: what outlives them is left for the check below.
  const args = jestArgs(dir, report, '--forceExit');
  const found = await results(args, report);
  const title = 'a client that leaves a run that ignores the request to end, and never ends';
  assert.equal(found[title][0], 'failed');
  assert.match(found[title][1], /^(Error: )?thrown: "Exceeded timeout of 1000 ms for a test.* \| StubVopFindings: alive: /);
  const { pid, dir: handshake } = JSON.parse(readFileSync(left, 'utf8'));
  const alive = () => {
    try {
      return !/\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch {
      return false;
    }
  };
  assert.equal(alive(), false, 'the run outlived its test');
  assert.equal(existsSync(handshake), false, 'the directory is left');
  const messages = JSON.parse(readFileSync(report, 'utf8')).testResults[0].assertionResults[0]
    .failureMessages;
  assert.match(messages.join('\n'), /alive: vop was left running: \["endpoint","list",/);
});
