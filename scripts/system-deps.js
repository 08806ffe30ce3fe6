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

module.exports = { ensureSystemPackages, missingPackages, aptPrefix };

if (require.main === module) ensureSystemPackages({ withTests: process.argv.includes('--tests') });
