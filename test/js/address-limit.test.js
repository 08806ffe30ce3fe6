'use strict';
// Loads and searches under an address-space limit (ulimit -v, as hosting and CI
// sandboxes set): every run ends with the store's own report or error. Each run
// is a child process, so a process killed by glibc or a signal shows as such.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { ROOT, fixtureDir, tmpDir, doc, SANITIZED } = require('./helpers');

const has = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;

function runAll(jobs, parallel) {
  return new Promise((resolve) => {
    const results = new Array(jobs.length);
    let next = 0;
    let running = 0;
    const start = () => {
      if (next === jobs.length && running === 0) return resolve(results);
      while (running < parallel && next < jobs.length) {
        const i = next++;
        running++;
        const [cmd, args] = jobs[i];
        const c = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
        let stdout = '';
        let stderr = '';
        c.stdout.on('data', (d) => (stdout += d));
        c.stderr.on('data', (d) => (stderr += d));
        const timer = setTimeout(() => c.kill('SIGKILL'), 60000);
        c.on('close', (status, signal) => {
          clearTimeout(timer);
          results[i] = { status, signal, stdout, stderr };
          running--;
          start();
        });
      }
    };
    start();
  });
}

// A sanitizer runtime reserves terabytes of shadow memory and cannot run under a limit.
test('loads under a tight address-space limit end with the store\'s report or error, never killed', {
  skip: (SANITIZED && 'under a sanitizer') || (!(has('prlimit') && has('bash')) && 'needs prlimit and bash'),
}, async () => {
  const dir = fixtureDir(Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`f${i}.json`, [doc(`d${i}`, 'some words', [1, i])]])));
  // Warmed up on the calling thread alone, so that every thread the limited
  // load and search use is started, and makes its first allocations, under
  // the limit; the limit leaves `headroom` KiB above what the process holds.
  const script = (method, headroom) => `
    const { VectorStore } = require(${JSON.stringify(ROOT)});
    const fs = require('fs');
    new VectorStore(2, { threads: 1 }).loadDir(${JSON.stringify(dir)});
    const held = Number(/VmSize:\\s+(\\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
    require('child_process').execFileSync('prlimit', ['--pid', String(process.pid), '--as=' + (held + ${headroom}) * 1024],
      { stdio: 'ignore' });
    (async () => {
      let out;
      try {
        const s = new VectorStore(2);
        const report = await s.${method}(${JSON.stringify(dir)});
        const found = await s.searchVectorAsync(new Float32Array([1, 0]), 3);
        out = { documents: report.documents, errors: report.errors.length, found: found.length };
      } catch (e) {
        out = { error: e.constructor.name + ': ' + e.message };
      }
      process.stdout.write(JSON.stringify(out) + '\\n');
    })();`;
  // Small thread stacks leave little room after the last thread that starts,
  // so that the threads already started meet an exhausted address space at
  // their first allocations in about half the runs near the edge (with 8 MiB
  // stacks, in 2 of 150 runs). The sweep runs from room for no thread to room
  // for all of them; V8 is told the main thread's smaller stack.
  const jobs = [];
  for (let headroom = 64; headroom <= 4096; headroom += 64) {
    for (const method of ['loadDir', 'loadDirAsync']) {
      jobs.push(['bash', ['-c', 'ulimit -s 128 && exec "$0" "$@"', process.execPath, '--stack-size=80', '-e',
        script(method, headroom)]]);
    }
  }
  const results = await runAll(jobs, 4);
  let failed = 0;
  results.forEach((r, i) => {
    const what = `run ${i} (${r.stderr.split('\n').filter((l) => !/^Error (adding|reading|parsing) /.test(l)).join(' | ').slice(0, 300)})`;
    assert.equal(r.signal, null, what);
    assert.doesNotMatch(r.stderr, /thread-local data/, what);
    assert.equal(r.status, 0, what);
    const out = JSON.parse(r.stdout);
    if (out.error !== undefined) {
      assert.match(out.error, /^Error: (Load of '.+' failed: .+; the store stays open|Cannot start the load thread: |Cannot read directory '.+': Cannot allocate memory|Out of memory)/, what);
      failed++;
    } else {
      assert.ok(out.documents <= 40 && out.found <= 3, what);
      if (out.errors > 0) failed++;
    }
  });
  // The sweep reached the edge: some runs ran out of memory.
  assert.ok(failed > 0, 'no run ran out of memory');
});

// The module's thread-local variables sit in glibc's static TLS block, which a
// library loaded before it can have filled: then require throws and says what
// to do, and doing it works.
test('a module that finds no room in the static TLS block is an Error with the fix, and the fix works', {
  skip: (!process.report.getReport().header.glibcVersionRuntime && 'glibc only') || (!has('cc') && 'needs cc'),
}, () => {
  const dir = tmpDir();
  const sizes = [1024, 512, 256, 128, 64, 32, 16, 8];
  for (const size of sizes) {
    const source = `__thread char filler[${size}] __attribute__((tls_model("initial-exec"), aligned(8)));\n` +
      'char *filler_address(void) { return filler; }\n';
    const r = spawnSync('cc', ['-shared', '-fPIC', '-O2', '-Wl,-z,nodelete', '-o', path.join(dir, `${size}.so`), '-x', 'c', '-'],
      { input: source, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  }
  // Loads copies of the fillers, largest first, until none fits (or the ones
  // listed), then the module. Node keeps a filler mapped although it is no module.
  const script = `
    const fs = require('fs');
    const listed = JSON.parse(process.argv[1]);
    const loaded = [];
    const load = (file) => {
      try {
        process.dlopen({ exports: {} }, file);
      } catch (e) {
        if (/static TLS/.test(e.message)) return false;
      }
      loaded.push(file);
      return true;
    };
    if (listed) listed.forEach(load);
    else {
      for (const size of ${JSON.stringify(sizes)}) {
        for (let copy = 0; copy < 64; copy++) {
          const file = ${JSON.stringify(dir)} + '/' + size + '-' + copy + '.so';
          fs.copyFileSync(${JSON.stringify(dir)} + '/' + size + '.so', file);
          if (!load(file)) break;
        }
      }
    }
    let error = null;
    try {
      require(${JSON.stringify(ROOT)});
    } catch (e) {
      error = { code: e.code, message: e.message };
    }
    console.log(JSON.stringify({ loaded, error }));`;
  const run = (listed, env = {}) => {
    const r = spawnSync(process.execPath, ['-e', script, JSON.stringify(listed)], { encoding: 'utf8', env: { ...process.env, ...env } });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.signal, null, r.stderr);
    return JSON.parse(r.stdout);
  };
  const full = run(null);
  assert.ok(full.loaded.length > 0, 'no filler loaded');
  assert.ok(full.error, 'the module loaded with the static TLS block full');
  assert.equal(full.error.code, 'HYBRIDSTORE_NO_BINARY');
  assert.match(full.error.message, /cannot allocate memory in static TLS block\. Fix: load hybridstore before .+ GLIBC_TUNABLES=glibc\.rtld\.optional_static_tls=4096/);
  const roomier = run(full.loaded, { GLIBC_TUNABLES: 'glibc.rtld.optional_static_tls=4096' });
  assert.equal(roomier.loaded.length, full.loaded.length);
  assert.equal(roomier.error, null, roomier.error?.message);
});
