// What the suite's files share: where the installed package is, and whether the program under
// test knows fault files and writes the call log as objects.
import { fileURLToPath } from 'node:url';

export const packageDir = fileURLToPath(new URL('.', import.meta.resolve('stub-vop/package.json')));

// A program without fault files answers the faulted command as usual.
export async function knowsFaults(vop) {
  vop.fault('seed', { status: 3 });
  const { status } = await vop.run(['api', '--adapter', 'mobile', 'seed']);
  vop.clearFault('seed');
  return status === 3;
}

export const kNoFaults = 'this program ignores fault files';
