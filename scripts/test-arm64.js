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

// qemu-user reads the CPU model from QEMU_CPU: a plain Armv8.0 core (no dot product) and one with
// every extension qemu emulates, each with the kernel set it must choose.
const CPUS = [
  { cpu: 'cortex-a53', kernels: 'neon' },
  { cpu: 'max', kernels: 'neon_dotprod' },
];

function main() {
  ensureArm64Packages();
  const toolchain = path.join(ROOT, 'cmake', 'aarch64-linux-gnu.cmake');
  if (!cppBuild(BUILD, [`-DCMAKE_TOOLCHAIN_FILE=${toolchain}`])) return false;
  let ok = true;
  for (const { cpu, kernels } of CPUS) {
    const env = { ...process.env, QEMU_CPU: cpu, HYBRIDSTORE_EXPECT_KERNELS: kernels };
    delete env.HYBRIDSTORE_KERNELS;
    console.log(`\n=== arm64 tests under qemu-aarch64 -cpu ${cpu} (kernels: ${kernels})`);
    ok = run('ctest', ['--test-dir', path.join(ROOT, BUILD), '--output-on-failure', '-j', jobs], { env }) && ok;
  }
  return ok;
}

if (require.main === module) process.exit(main() ? 0 : 1);
