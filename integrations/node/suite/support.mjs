// Where the package that the suite runs against is installed.
import { fileURLToPath } from 'node:url';

export const packageDir = fileURLToPath(new URL('.', import.meta.resolve('stub-vop/package.json')));
