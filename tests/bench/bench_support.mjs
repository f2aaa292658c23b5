// What the desktop benchmarks share: the program and the test editor they
// run (from the command line, the environment or the default build), the
// tools they need, and their statistics.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { findExecutable } from '../e2e/desktop.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// [PROGRAM] [TARGET_EDITOR] from argv, then $VELKO_BIN and
// $VELKO_TARGET_EDITOR, then build/velko and build/tests/velko_target_editor.
// Ends the process with code 2, naming what is missing, when a tool or a
// file is not there; otherwise sets both variables for the desktop helpers.
export function benchSetup(name, tools) {
  const fail = (message) => {
    console.error(`${name}: ${message}`);
    process.exit(2);
  };
  const program = path.resolve(process.argv[2] || process.env.VELKO_BIN || path.join(root, 'build/velko'));
  const editorFile = path.resolve(
    process.argv[3] || process.env.VELKO_TARGET_EDITOR || path.join(root, 'build/tests/velko_target_editor'),
  );
  for (const tool of tools) {
    if (!findExecutable(tool)) fail(`${tool} is needed`);
  }
  for (const file of [program, editorFile]) {
    try {
      fs.accessSync(file, fs.constants.X_OK);
    } catch {
      fail(`no program at ${file} (build it first)`);
    }
  }
  process.env.VELKO_BIN = program;
  process.env.VELKO_TARGET_EDITOR = editorFile;
  return { program, editorFile };
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

export function percentile(values, share) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(share * sorted.length) - 1)];
}
