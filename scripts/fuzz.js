'use strict';
// Builds the libFuzzer targets with clang, AddressSanitizer and UBSan, and runs
// each for the given number of seconds (default 60), all at once.
//   npm run fuzz -- 600
// New inputs collect in build-fuzz/corpus/; crashes in build-fuzz/artifacts/.
const fs = require('fs');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { jobs } = require('./build');

const ROOT = path.resolve(__dirname, '..');
const BUILD = path.join(ROOT, 'build-fuzz');
// The loader and compose targets keep a store across inputs, which grows on
// purpose; libFuzzer's per-input leak check would scan its 100 MB of slots
// after every input. The C++ unit tests run under LeakSanitizer instead.
const TARGETS = {
  loader: ['-max_len=4096', '-detect_leaks=0', `-dict=${path.join(ROOT, 'test/fuzz/json.dict')}`],
  tokenizer: ['-max_len=256'],
  analyzer: ['-max_len=4096'],
  compose: ['-max_len=1024', '-detect_leaks=0'],
};

function build() {
  const steps = [
    ['cmake', ['-S', ROOT, '-B', BUILD, '-DCMAKE_CXX_COMPILER=clang++', '-DHYBRIDSTORE_FUZZ=ON',
      '-DHYBRIDSTORE_SANITIZE=address,undefined', '-DCMAKE_BUILD_TYPE=RelWithDebInfo']],
    ['cmake', ['--build', BUILD, '--parallel', jobs, '--target', ...Object.keys(TARGETS).map((t) => `${t}_fuzz`)]],
  ];
  for (const [cmd, args] of steps) {
    const r = spawnSync(cmd, args, { stdio: 'inherit' });
    if (r.error || r.status !== 0) {
      console.error(r.error?.code === 'ENOENT' ? `${cmd} not found` : `${cmd} failed`);
      console.error('The fuzz targets need clang with libFuzzer: apt-get install clang libclang-rt-14-dev');
      process.exit(1);
    }
  }
}

function runTarget(name, seconds) {
  const corpus = path.join(BUILD, 'corpus', name);
  const artifacts = path.join(BUILD, 'artifacts');
  fs.mkdirSync(corpus, { recursive: true });
  fs.mkdirSync(artifacts, { recursive: true });
  const log = path.join(BUILD, `${name}.log`);
  const args = [
    `-max_total_time=${seconds}`, '-timeout=20', '-rss_limit_mb=6144', '-close_fd_mask=2', '-print_final_stats=1',
    `-artifact_prefix=${artifacts}/${name}-`, ...TARGETS[name], corpus, path.join(ROOT, 'test/fuzz/corpus', name),
  ];
  return new Promise((resolve) => {
    const out = fs.openSync(log, 'w');
    const child = spawn(path.join(BUILD, `${name}_fuzz`), args, {
      stdio: ['ignore', out, out],
      env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=1', UBSAN_OPTIONS: 'print_stacktrace=1' },
    });
    child.on('exit', (code) => {
      fs.closeSync(out);
      const text = fs.readFileSync(log, 'utf8');
      const runs = /stat::number_of_executed_units:\s*(\d+)/.exec(text)?.[1] ?? '?';
      console.log(`${name}: ${code === 0 ? 'no findings' : 'FOUND A FAULT'}, ${runs} runs in ${seconds} s (log: ${log})`);
      if (code !== 0) console.log(text.split('\n').slice(-40).join('\n'));
      resolve(code === 0);
    });
  });
}

async function main() {
  const seconds = Number(process.argv[2] ?? 60);
  if (!Number.isFinite(seconds) || seconds < 1) {
    console.error('usage: npm run fuzz -- SECONDS');
    process.exit(2);
  }
  build();
  const names = process.argv.slice(3).length ? process.argv.slice(3) : Object.keys(TARGETS);
  const results = await Promise.all(names.map((n) => runTarget(n, Math.round(seconds))));
  process.exit(results.every(Boolean) ? 0 : 1);
}

main();
