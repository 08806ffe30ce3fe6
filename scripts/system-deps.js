'use strict';
// Makes sure the Debian packages the native build needs are present,
// installing them with apt-get when this user is allowed to.
const fs = require('fs');
const { execSync, spawnSync } = require('child_process');

const PACKAGES = [
  { name: 'libabsl-dev', present: () => fs.existsSync('/usr/include/absl/container/flat_hash_map.h') },
  // The analyzer: Snowball stemmers and Unicode normalisation.
  { name: 'libstemmer-dev', present: () => fs.existsSync('/usr/include/libstemmer.h') },
  { name: 'libutf8proc-dev', present: () => fs.existsSync('/usr/include/utf8proc.h') },
  { name: 'libgtest-dev', present: () => fs.existsSync('/usr/include/gtest/gtest.h'), testsOnly: true },
  // The kernel tests also run on emulated older CPUs.
  { name: 'qemu-user', present: () => fs.existsSync('/usr/bin/qemu-x86_64'), testsOnly: true },
];

function canRun(cmd) {
  return spawnSync('sh', ['-c', cmd], { stdio: 'ignore' }).status === 0;
}

function missingPackages({ withTests = false } = {}) {
  return PACKAGES.filter((p) => (withTests || !p.testsOnly) && !p.present()).map((p) => p.name);
}

// '' for root, 'sudo ' with passwordless sudo, null when apt-get cannot be run.
function aptPrefix() {
  let prefix = null;
  if (process.getuid && process.getuid() === 0) prefix = '';
  else if (canRun('command -v sudo >/dev/null && sudo -n true')) prefix = 'sudo ';
  if (prefix === null || !canRun('command -v apt-get >/dev/null')) return null;
  return prefix;
}

function ensureSystemPackages({ withTests = false } = {}) {
  const missing = missingPackages({ withTests });
  if (missing.length === 0) return;
  const install = `apt-get install -y ${missing.join(' ')}`;
  const prefix = aptPrefix();
  if (prefix === null) {
    console.error(`hybridstore needs the system packages ${missing.join(', ')}: run \`sudo ${install}\` and try again.`);
    process.exit(1);
  }
  console.error(`Installing system packages: ${missing.join(' ')}`);
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  execSync(`${prefix}apt-get update -qq && ${prefix}${install} -qq`, { stdio: 'inherit', env });
}

// The arm64 cross build: Debian's cross compiler, the arm64 -dev packages beside the host's, and
// qemu-user to run what it builds.
const ARM64_PACKAGES = [
  { name: 'g++-aarch64-linux-gnu', present: () => fs.existsSync('/usr/bin/aarch64-linux-gnu-g++') },
  { name: 'libabsl-dev:arm64', present: () => fs.existsSync('/usr/lib/aarch64-linux-gnu/cmake/absl') },
  { name: 'libstemmer-dev:arm64', present: () => fs.existsSync('/usr/lib/aarch64-linux-gnu/libstemmer.a') },
  { name: 'libutf8proc-dev:arm64', present: () => fs.existsSync('/usr/lib/aarch64-linux-gnu/libutf8proc.a') },
  { name: 'libgtest-dev:arm64', present: () => fs.existsSync('/usr/lib/aarch64-linux-gnu/libgtest.a') },
  { name: 'qemu-user', present: () => fs.existsSync('/usr/bin/qemu-aarch64') },
];

function ensureArm64Packages() {
  const missing = ARM64_PACKAGES.filter((p) => !p.present()).map((p) => p.name);
  if (missing.length === 0) return;
  const prefix = aptPrefix();
  const install = `dpkg --add-architecture arm64 && apt-get update -qq && apt-get install -y -qq ${missing.join(' ')}`;
  if (prefix === null) {
    console.error(`The arm64 build needs ${missing.join(', ')}: run \`sudo sh -c '${install}'\` and try again.`);
    process.exit(1);
  }
  console.error(`Installing system packages: ${missing.join(' ')}`);
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  execSync(`${prefix}sh -c '${install}'`, { stdio: 'inherit', env });
}

module.exports = { ensureSystemPackages, ensureArm64Packages, missingPackages, aptPrefix };

if (require.main === module) ensureSystemPackages({ withTests: process.argv.includes('--tests') });
