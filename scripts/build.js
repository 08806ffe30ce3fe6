'use strict';
// Builds build/Release/vector_store.node from source with cmake-js, when it is
// missing or older than its sources (or always, with --force).
//
// Knobs, from the environment or npm's configuration (`npm install --hybridstore-native`,
// `hybridstore_native=true` in .npmrc):
//   HYBRIDSTORE_NATIVE=1            optimise for this machine's CPU (-march=native); portable otherwise
//   npm_config_cmake_<NAME>=<value> passed to CMake as -D<NAME>=<value>
//   JOBS, CMAKE_BUILD_PARALLEL_LEVEL  the build's job count (default: every hardware thread)
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const ROOT = path.resolve(__dirname, '..');
const OUTPUT = path.join(ROOT, 'build', 'Release', 'vector_store.node');

// The npm packages a source build needs; their versions are package.json's devDependencies.
const BUILD_PACKAGES = ['cmake-js', 'node-addon-api', 'node-api-headers', '@nozbe/simdjson'];

function jobCount(env = process.env) {
  for (const value of [env.JOBS, env.npm_config_jobs, env.CMAKE_BUILD_PARALLEL_LEVEL]) {
    const n = Number.parseInt(value, 10);
    if (n > 0) return String(n);
  }
  return String(Math.max(1, os.availableParallelism?.() ?? os.cpus().length));
}
const jobs = jobCount();

// A yes/no knob: HYBRIDSTORE_<NAME> wins over npm's hybridstore_<name>; undefined when neither is set.
function knob(name, env = process.env) {
  const value = env[`HYBRIDSTORE_${name.toUpperCase()}`] ?? env[`npm_config_hybridstore_${name}`];
  if (value === undefined || value === '') return undefined;
  return !/^(0|false|off|no)$/i.test(value);
}

// CMake definitions from the knobs, as cmake-js arguments.
function configArgs(env = process.env) {
  const args = [`--CDHYBRIDSTORE_NATIVE=${knob('native', env) ? 'ON' : 'OFF'}`];
  // cmake-js reads npm_config_cmake_* only from its own rc files; npm passes them as environment.
  for (const [key, value] of Object.entries(env)) {
    const m = /^npm_config_cmake_(.+)$/i.exec(key);
    if (m && value) args.push(`--CD${m[1]}=${value}`);
  }
  return args;
}

// The build packages as found from `from` (Node's resolution, so hoisted ones count); null when one is missing.
function buildTools(from = ROOT) {
  const find = (request) => {
    try {
      return require.resolve(request, { paths: [from] });
    } catch {
      return null;
    }
  };
  const cmakeJs = find('cmake-js/bin/cmake-js');
  const simdjson = find('@nozbe/simdjson/package.json');
  const addonApi = find('node-addon-api/package.json');
  const headers = find('node-api-headers/package.json');
  if (!cmakeJs || !simdjson || !addonApi || !headers) return null;
  return { cmakeJs, simdjson: path.dirname(simdjson), addonApi: path.dirname(addonApi) };
}

// Configures (so that changed knobs apply) and builds with cmake-js; true when both succeeded.
function cmakeJsCompile(extraArgs = [], { tools = buildTools(), env = process.env } = {}) {
  if (!tools) {
    console.error('hybridstore: the build packages (cmake-js, node-addon-api, @nozbe/simdjson) are missing: run `npm install` first');
    return false;
  }
  const defines = [
    ...configArgs(env),
    `--CDHYBRIDSTORE_SIMDJSON_DIR=${tools.simdjson}`,
    `--CDHYBRIDSTORE_NODE_ADDON_API_DIR=${tools.addonApi}`,
  ];
  const steps = [
    ['configure', ...defines, ...extraArgs],
    ['build', '--parallel', jobs, ...extraArgs.filter((a) => !a.startsWith('--CD'))],
  ];
  for (const step of steps) {
    const r = spawnSync(process.execPath, [tools.cmakeJs, ...step], { cwd: ROOT, stdio: 'inherit', env });
    if (r.status !== 0) return false;
  }
  return true;
}

function newestSource() {
  let newest = 0;
  const visit = (p) => {
    const st = fs.statSync(p);
    if (st.isDirectory()) fs.readdirSync(p).forEach((e) => visit(path.join(p, e)));
    else newest = Math.max(newest, st.mtimeMs);
  };
  visit(path.join(ROOT, 'src'));
  visit(path.join(ROOT, 'CMakeLists.txt'));
  visit(path.join(ROOT, 'cmake'));
  return newest;
}

function isStale() {
  if (!fs.existsSync(OUTPUT)) return true;
  return fs.statSync(OUTPUT).mtimeMs < newestSource();
}

// The build of a checkout: `npm test`, `npm start` and `npm run build` come here.
function build({ force = false } = {}) {
  if (!force && !isStale()) return;
  require('./system-deps').ensureSystemPackages();
  console.log(`hybridstore: building the native module (${fs.existsSync(OUTPUT) ? 'sources changed' : 'none built yet'}; a minute or two)`);
  if (!cmakeJsCompile()) {
    console.error('hybridstore: building the native module failed');
    process.exit(1);
  }
}

module.exports = { build, buildTools, cmakeJsCompile, configArgs, jobCount, jobs, knob, BUILD_PACKAGES, OUTPUT, ROOT };

if (require.main === module) build({ force: process.argv.includes('--force') });
