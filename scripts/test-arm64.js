'use strict';
// The core and its C++ tests cross-compiled for arm64 Linux (Debian's aarch64 toolchain and arm64
// libraries) and run under qemu-aarch64, on each emulated CPU model named below.
//   node scripts/test-arm64.js
const path = require('path');
const { ensureArm64Packages } = require('./system-deps');
const { cppBuild, run } = require('./test');
const { jobs } = require('./build');

const ROOT = path.resolve(__dirname, '..');
const BUILD = 'build-arm64';

// qemu-user reads the CPU model from QEMU_CPU.
const CPUS = [{ cpu: 'max' }];

function main() {
  ensureArm64Packages();
  const toolchain = path.join(ROOT, 'cmake', 'aarch64-linux-gnu.cmake');
  if (!cppBuild(BUILD, [`-DCMAKE_TOOLCHAIN_FILE=${toolchain}`])) return false;
  let ok = true;
  for (const { cpu } of CPUS) {
    const env = { ...process.env, QEMU_CPU: cpu };
    console.log(`\n=== arm64 tests under qemu-aarch64 -cpu ${cpu}`);
    ok = run('ctest', ['--test-dir', path.join(ROOT, BUILD), '--output-on-failure', '-j', jobs], { env }) && ok;
  }
  return ok;
}

if (require.main === module) process.exit(main() ? 0 : 1);
