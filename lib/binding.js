'use strict';
// Finds and loads vector_store.node: the file HYBRIDSTORE_MODULE names (the sanitizer runs
// use one), else a source build in build/Release, else the prebuilt binary for this platform.
// A failure becomes one error that says why and what to run.
const fs = require('fs');
const path = require('path');

const ROOT = path.join(__dirname, '..');
const SOURCE_BUILD = path.join(ROOT, 'build', 'Release', 'vector_store.node');

function platformName() {
  const glibc = process.report?.getReport?.().header?.glibcVersionRuntime;
  return `${process.platform}-${process.arch}${process.platform === 'linux' ? (glibc ? ' (glibc)' : ' (musl)') : ''}`;
}

// The file to load, or null when there is none for this platform.
function resolveBinding() {
  if (process.env.HYBRIDSTORE_MODULE) return process.env.HYBRIDSTORE_MODULE;
  try {
    return require('node-gyp-build').resolve(ROOT);
  } catch (e) {
    if (e.code !== 'MODULE_NOT_FOUND') return null;
    return fs.existsSync(SOURCE_BUILD) ? SOURCE_BUILD : null;
  }
}

function failure(message, cause) {
  const error = new Error(message, cause ? { cause } : undefined);
  error.code = 'HYBRIDSTORE_NO_BINARY';
  return error;
}

function loadBinding() {
  const file = resolveBinding();
  if (!file) {
    throw failure(
      `hybridstore: no native module for ${platformName()}, Node ${process.versions.node}: no prebuilt binary fits ` +
        `this platform and none was built in ${path.join(ROOT, 'build')}, because the package's install script did ` +
        'not run (install scripts disabled or not approved) or its build failed. Fix: allow the script ' +
        '(`npm install-scripts approve hybridstore` where npm asks for approval), run `npm rebuild hybridstore` ' +
        'and read what it prints.');
  }
  try {
    return require(file);
  } catch (e) {
    const reason = String(e.message).split('\n')[0];
    // The module's thread-local variables need room in glibc's static TLS
    // block, which libraries loaded before it can have used up.
    const fix = /static TLS/.test(reason)
      ? 'Fix: load hybridstore before the libraries that took that room, or give glibc more of it by starting ' +
        'Node with GLIBC_TUNABLES=glibc.rtld.optional_static_tls=4096 in the environment.'
      : 'Fix: run `npm rebuild hybridstore --build-from-source` to build it on this system.';
    throw failure(`hybridstore: cannot load the native module ${file}: ${reason}. ${fix}`, e);
  }
}

module.exports = { loadBinding, resolveBinding, platformName };
