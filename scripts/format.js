'use strict';
// Formats the C++ sources with clang-format (Debian's, major version 14); --check only reports
// the files that would change and fails if there are any.
const path = require('path');
const fs = require('fs');
const { spawnSync } = require('child_process');

const ROOT = path.resolve(__dirname, '..');
const MAJOR = 14;
const DIRS = ['src', 'test/cpp', 'test/fuzz', 'bench/native'];

function clangFormat() {
  for (const cmd of [`clang-format-${MAJOR}`, 'clang-format']) {
    const r = spawnSync(cmd, ['--version'], { encoding: 'utf8' });
    if (r.status !== 0) continue;
    const m = /version (\d+)\./.exec(r.stdout);
    if (m && Number(m[1]) === MAJOR) return cmd;
  }
  return null;
}

function sources() {
  const out = [];
  for (const dir of DIRS) {
    const full = path.join(ROOT, dir);
    if (!fs.existsSync(full)) continue;
    const walk = (rel) => {
      for (const e of fs.readdirSync(path.join(ROOT, rel), { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
        if (e.isDirectory()) walk(path.join(rel, e.name));
        else if (/\.(cc|h)$/.test(e.name)) out.push(path.join(rel, e.name));
      }
    };
    walk(dir);
  }
  return out;
}

const check = process.argv.includes('--check');
const cmd = clangFormat();
if (!cmd) {
  console.error(`clang-format ${MAJOR} was not found: apt-get install clang-format-${MAJOR}`);
  process.exit(1);
}
const files = sources();
if (!check) {
  const r = spawnSync(cmd, ['-i', ...files], { cwd: ROOT, stdio: 'inherit' });
  process.exit(r.status === 0 ? 0 : 1);
}
const unformatted = files.filter((f) => {
  const r = spawnSync(cmd, ['--dry-run', '--Werror', f], { cwd: ROOT, encoding: 'utf8' });
  return r.status !== 0;
});
if (unformatted.length > 0) {
  console.error(`Not formatted (npm run format fixes them):\n  ${unformatted.join('\n  ')}`);
  process.exit(1);
}
console.log(`${files.length} C++ files formatted as .clang-format says`);
