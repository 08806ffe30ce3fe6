'use strict';
// Runs the C++ unit tests (through CTest) and the JavaScript tests; fails if either fails.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const ROOT = path.resolve(__dirname, '..');
const { jobs } = require('./build');

function run(cmd, args, opts = {}) {
  console.log(`\n> ${cmd} ${args.join(' ')}`);
  const r = spawnSync(cmd, args, { cwd: ROOT, stdio: 'inherit', ...opts });
  return r.status === 0;
}

function cppBuild(buildDir, extraCmakeArgs = []) {
  const dir = path.join(ROOT, buildDir);
  fs.mkdirSync(dir, { recursive: true });
  return (
    run('cmake', ['-S', ROOT, '-B', dir, '-DHYBRIDSTORE_TESTS=ON', '-DCMAKE_BUILD_TYPE=Release', ...extraCmakeArgs]) &&
    run('cmake', ['--build', dir, '--parallel', jobs])
  );
}

function cppTests(buildDir, extraCmakeArgs = [], env = process.env) {
  return (
    cppBuild(buildDir, extraCmakeArgs) &&
    run('ctest', ['--test-dir', path.join(ROOT, buildDir), '--output-on-failure', '-j', jobs], { env })
  );
}

function jsTests(env = process.env) {
  const dir = path.join(ROOT, 'test', 'js');
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.test.js')).map((f) => path.join(dir, f));
  return run(process.execPath, ['--expose-gc', '--test', '--test-concurrency=4', ...files], { env });
}

module.exports = { cppBuild, cppTests, jsTests, run };

if (require.main === module) {
  const cppOk = cppTests('build-tests');
  const jsOk = jsTests();
  console.log(`\nC++ tests: ${cppOk ? 'passed' : 'FAILED'}; JavaScript tests: ${jsOk ? 'passed' : 'FAILED'}`);
  process.exit(cppOk && jsOk ? 0 : 1);
}
