'use strict';
// npm's install step. A prebuilt binary (or an earlier build) that loads here is used as it
// is; otherwise the module is built from source. The build packages come from this package's
// own devDependencies in a checkout, or are fetched into a temporary directory for the
// build alone, so an application that gets the prebuilt binary never installs them.
//   npm install hybridstore --build-from-source   builds from source even when a prebuilt binary fits
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { buildTools, cmakeJsCompile, BUILD_PACKAGES, OUTPUT, ROOT } = require('./build');
const { missingPackages, aptPrefix, ensureSystemPackages } = require('./system-deps');
const { resolveBinding, platformName } = require('../lib/binding');

function log(line) {
  console.error(`hybridstore: ${line}`);
}

function fail(line) {
  log(line);
  process.exit(1);
}

function fromSourceRequested(env = process.env) {
  const value = env.npm_config_build_from_source;
  if (value === 'true' || value?.split(',').includes('hybridstore')) return true;
  return /^(1|true|on|yes)$/i.test(env.HYBRIDSTORE_BUILD_FROM_SOURCE ?? '');
}

// Why the binary at hand will not do, or null when it loads.
function unusableBecause() {
  const file = resolveBinding();
  if (!file) return `no prebuilt binary fits ${platformName()}`;
  try {
    require(file);
    return null;
  } catch (e) {
    return `${path.relative(ROOT, file)} does not load here (${String(e.message).split('\n')[0]})`;
  }
}

function onPath(name) {
  return (process.env.PATH ?? '').split(path.delimiter).some((dir) => {
    try {
      fs.accessSync(path.join(dir || '.', name), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

const listed = (items) => (items.length < 2 ? items.join('') : `${items.slice(0, -1).join(', ')} and ${items.at(-1)}`);

function checkToolchain(reason) {
  const compiler = process.env.CXX ? onPath(process.env.CXX.split(' ')[0]) || fs.existsSync(process.env.CXX) : ['c++', 'g++', 'clang++'].some(onPath);
  const missing = [];
  if (!compiler) missing.push(['a C++17 compiler', 'g++']);
  if (!onPath('cmake')) missing.push(['cmake', 'cmake']);
  // Installed below with apt-get when this user may; named here only when nothing can be built anyway.
  const packages = missingPackages();
  if (missing.length && packages.length) missing.push(...packages.map((p) => [p, p]));
  else if (packages.length && aptPrefix() === null) missing.push(...packages.map((p) => [p, p]));
  if (missing.length) {
    fail(`building from source (${reason}) needs ${listed(missing.map((m) => m[0]))}: install them ` +
      `(Debian, Ubuntu: \`sudo apt-get install -y ${missing.map((m) => m[1]).join(' ')}\`) and run \`npm rebuild hybridstore\`.`);
  }
  ensureSystemPackages();
}

// npm passes its whole configuration to install scripts; the inner install must not inherit
// what belongs to the outer one (--global, --prefix, --omit, ...), only where and how to fetch.
function npmEnv() {
  const keep = /^npm_config_(registry|@.*:registry|cache|userconfig|globalconfig|proxy|https_proxy|noproxy|strict_ssl|cafile|ca|offline|prefer_offline|prefer_online|fetch_.*)$/i;
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!/^npm_/i.test(k) || keep.test(k)) env[k] = v;
  return env;
}

function fetchBuildTools() {
  const versions = require('../package.json').devDependencies;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hybridstore-build-'));
  fs.writeFileSync(path.join(dir, 'package.json'), '{"private": true}\n');
  const specs = BUILD_PACKAGES.map((name) => `${name}@${versions[name]}`);
  log(`fetching the build packages into ${dir}: ${specs.join(' ')}`);
  const npmCli = process.env.npm_execpath;
  const [cmd, pre] = npmCli && /\.[cm]?js$/.test(npmCli) ? [process.execPath, [npmCli]] : ['npm', []];
  const r = spawnSync(cmd, [...pre, 'install', '--no-save', '--no-package-lock', '--ignore-scripts', '--no-audit',
    '--no-fund', '--loglevel=error', '--prefix', dir, ...specs], { cwd: dir, env: npmEnv(), stdio: ['ignore', 2, 2] });
  const tools = r.status === 0 ? buildTools(dir) : null;
  if (!tools) fail(`could not fetch the build packages (${specs.join(' ')}) with npm; see the lines above`);
  return { tools, dir };
}

function main() {
  const forced = fromSourceRequested();
  const reason = forced ? 'a build from source was requested' : unusableBecause();
  if (reason === null) return;
  checkToolchain(reason);
  log(`building from source (${reason})`);

  let tools = buildTools(ROOT);
  let fetched = null;
  if (!tools) ({ tools, dir: fetched } = fetchBuildTools());
  const ok = cmakeJsCompile([], { tools });
  if (fetched) {
    fs.rmSync(fetched, { recursive: true, force: true });
    // An application keeps the module, not the build tree.
    if (ok) {
      for (const entry of fs.readdirSync(path.join(ROOT, 'build'))) {
        if (entry !== 'Release') fs.rmSync(path.join(ROOT, 'build', entry), { recursive: true, force: true });
      }
    }
  }
  if (!ok) fail('building the native module failed; the compiler\'s messages are above');
  try {
    require(OUTPUT);
  } catch (e) {
    fail(`the module built from source does not load: ${String(e.message).split('\n')[0]}`);
  }
  log(`built ${path.relative(ROOT, OUTPUT)}`);
}

module.exports = { fromSourceRequested };

if (require.main === module) main();
