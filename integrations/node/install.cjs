'use strict';
// Puts the native program in place of the launcher bin/stub-vop, so that the package's
// `stub-vop` command (the link npm makes to that file) starts with no Node process in between.
// On Windows npm starts a bin through a command shim that runs Node on it, so the launcher
// stays. Wherever this cannot be done the launcher stays too, and still works: an install never
// fails here, and an unsupported platform is reported when the program is first used.
const { constants, copyFileSync, renameSync, rmSync } = require('node:fs');
const { join } = require('node:path');
const { programPath } = require('./program.cjs');

function install() {
  if (process.platform === 'win32') return;
  let program;
  try {
    program = programPath();
  } catch {
    return;
  }
  const bin = join(__dirname, 'bin', 'stub-vop');
  // Copied beside it and renamed over it, so that the command is never half a file. The copy
  // is a new file or nothing: whatever already holds its name (a link planted there, whose
  // target a copy would otherwise overwrite) is left as it is, and so is the launcher.
  const copy = `${bin}.${process.pid}`;
  try {
    copyFileSync(program, copy, constants.COPYFILE_EXCL);
  } catch {
    return;
  }
  try {
    renameSync(copy, bin);
  } catch {
    rmSync(copy, { force: true });
  }
}

install();
