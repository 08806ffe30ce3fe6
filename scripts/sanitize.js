'use strict';
// Test runs under sanitizers; any report fails the run.
//   node scripts/sanitize.js address   C++ tests (leak detection on) and the JavaScript
//                                      tests against an ASan + UBSan build of the module
//   node scripts/sanitize.js thread    the C++ concurrency tests under ThreadSanitizer
const path = require('path');
const { execFileSync } = require('child_process');
const { cmakeJsCompile } = require('./build');
const { cppBuild, cppTests, jsTests, run } = require('./test');

const ROOT = path.resolve(__dirname, '..');

// The concurrent paths: the thread pool and the searches and finalize on it,
// arena, add_document, the work queue, whole loads, load failures and the
// line writer; analysed loads and queries; the checkpoint written beside changes;
// a mapped store's first keyword searches, which make their terms' bounds.
const CONCURRENCY_TESTS = [
  'ThreadPool.*',
  'Search.*',
  'Store.*',
  'Arena.ManyThreadsGetDisjointAlignedRanges',
  'KeywordIndex.ConcurrentAddsStoreEveryDocumentOnce',
  'KeywordIndex.FinishOrdersListsMergedOutOfOrder',
  'WorkQueue.*',
  'Modes/EveryLoader.*',
  'StandardReadLoader.*',
  'Filter.ConcurrentFirstUsesAgree',
  'Filter.ConcurrentFiltersAgreeWhileColumnsAreDropped',
  'Modes/LoadReportModes.HoldsTheCountsAndEveryLineWithItsFile/*',
  'LoadFailures.ExceptionOnALoaderThreadStopsTheLoadAndIsThrown',
  'ErrorLines.*',
  'BatchSearch.*',
  'QuantizedScan.*',
  'AnalyzedStore.*',
  'DurableCheckpoint.*',
  'Snapshot.AMappedStoresFirstKeywordSearchesOnManyThreadsEqualTheCopiedStores',
].join(':');

function gccRuntime(name) {
  return execFileSync('g++', [`-print-file-name=${name}`], { encoding: 'utf8' }).trim();
}

function address() {
  const sanitize = ['-DHYBRIDSTORE_SANITIZE=address,undefined', '-DCMAKE_BUILD_TYPE=RelWithDebInfo'];
  const cppEnv = {
    ...process.env,
    ASAN_OPTIONS: 'detect_leaks=1:abort_on_error=1:strict_string_checks=1',
    UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1',
  };
  if (!cppTests('build-asan', sanitize, cppEnv)) return false;

  const moduleDir = path.join(ROOT, 'build-asan-module');
  if (!cmakeJsCompile(['--out', moduleDir, '--CDHYBRIDSTORE_SANITIZE=address,undefined',
    '--CDCMAKE_BUILD_TYPE=RelWithDebInfo'])) return false;

  // node itself is not instrumented: the runtime must come first in the process,
  // and V8's own allocations at exit are not ours to report.
  const jsEnv = {
    ...process.env,
    LD_PRELOAD: [gccRuntime('libasan.so'), gccRuntime('libubsan.so')].join(' '),
    ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=1',
    UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1',
    HYBRIDSTORE_MODULE: path.join(moduleDir, 'Release', 'vector_store.node'),
    HYBRIDSTORE_SANITIZED: '1',
  };
  return jsTests(jsEnv);
}

function thread() {
  const dir = 'build-tsan';
  if (!cppBuild(dir, ['-DHYBRIDSTORE_SANITIZE=thread', '-DCMAKE_BUILD_TYPE=RelWithDebInfo'])) return false;
  const env = { ...process.env, TSAN_OPTIONS: 'halt_on_error=1:second_deadlock_stack=1' };
  return run(path.join(ROOT, dir, 'unit_tests'), [`--gtest_filter=${CONCURRENCY_TESTS}`], { env });
}

const mode = process.argv[2];
const modes = { address, thread };
if (!modes[mode]) {
  console.error('usage: node scripts/sanitize.js address|thread');
  process.exit(2);
}
const ok = modes[mode]();
console.log(`\n${mode} sanitizer run: ${ok ? 'passed' : 'FAILED'}`);
process.exit(ok ? 0 : 1);
