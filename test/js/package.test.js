'use strict';
// The package as applications see it: its entry points, typings, the message for a missing
// native module, and the build knobs.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { ROOT, tmpDir } = require('./helpers');
const { configArgs, jobCount } = require('../../scripts/build');
const { fromSourceRequested } = require('../../scripts/install');

const SMOKE = path.join(ROOT, 'test', 'package');

function node(args, opts = {}) {
  const r = spawnSync(process.execPath, args, { encoding: 'utf8', ...opts, env: { ...process.env, ...opts.env } });
  return { status: r.status, out: `${r.stdout}${r.stderr}` };
}

test('require, import (named and default) and strict TypeScript reach one VectorStore', () => {
  for (const file of ['smoke.cjs', 'smoke.mjs']) {
    const r = node([path.join(SMOKE, file)]);
    assert.equal(r.status, 0, r.out);
  }
  // Inside the checkout, where 'hybridstore' names this package.
  const out = path.join(ROOT, 'build-tests', 'package-smoke');
  fs.rmSync(out, { recursive: true, force: true });
  const tsc = node([path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc'), '-p', SMOKE, '--outDir', out]);
  assert.equal(tsc.status, 0, tsc.out);
  for (const file of ['smoke.mjs', 'smoke.cjs']) {
    const r = node([path.join(out, file)]);
    assert.equal(r.status, 0, r.out);
  }
});

test('strict TypeScript rejects misuse of the typings', () => {
  const dir = tmpDir('hybridstore-tsc-');
  fs.writeFileSync(path.join(dir, 'bad.mts'), "import hs, { VectorStore } from 'hybridstore';\nnew VectorStore(2).searchVector('1,2', 1);\nhs.missing;\nnew VectorStore(2, { analyzer: 'klingon' });\n");
  fs.writeFileSync(path.join(dir, 'bad.cts'), "import { VectorStore } from 'hybridstore';\nnew VectorStore('2');\n");
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(ROOT, path.join(dir, 'node_modules', 'hybridstore'));
  const compilerOptions = { strict: true, module: 'nodenext', noEmit: true, types: [] };
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({ compilerOptions, files: ['bad.mts', 'bad.cts'] }));
  const r = node([path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc'), '-p', dir]);
  assert.notEqual(r.status, 0);
  assert.match(r.out, /bad\.mts\(2,\d+\): error TS2345/);
  assert.match(r.out, /bad\.mts\(3,\d+\): error TS2339/);
  assert.match(r.out, /bad\.mts\(4,\d+\): error TS2322/);
  assert.match(r.out, /bad\.cts\(2,\d+\): error TS2345/);
});

// README's ```js and ```ts blocks, each as an ES module: require() of a package becomes an import, so
// that its typings are checked, and names a block uses without making them are declared.
function readmeExamples() {
  const readme = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  const blocks = [...readme.matchAll(/^```(?:js|ts)\n([\s\S]*?)^```$/gm)].map((m) => ({
    code: m[1],
    line: readme.slice(0, m.index).split('\n').length + 1,
  }));
  const free = {
    VectorStore: "import { VectorStore } from 'hybridstore';",
    store: "import type { VectorStore as Store } from 'hybridstore';\ndeclare const store: Store;",
    query: 'declare const query: Float32Array;',
    embeddings: "import type { EmbeddingsInterface } from '@langchain/core/embeddings';\ndeclare const embeddings: EmbeddingsInterface;",
  };
  return blocks.map(({ code, line }) => {
    const body = code
      .replace(/^const (\{[^}]*\}) = require\('([^']+)'\);/gm, "import $1 from '$2';")
      .replace(/^const (\w+) = require\('([^']+)'\);/gm, "import * as $1 from '$2';");
    const made = (name) => new RegExp(`(?:const|let|import|import type)\\s*(?:\\{[^}]*\\b${name}\\b[^}]*\\}|\\b${name}\\b)`).test(body);
    const prelude = Object.entries(free).filter(([name]) => new RegExp(`\\b${name}\\b`).test(body) && !made(name));
    const head = `${prelude.map(([, d]) => d).join('\n')}\n`;
    return { line, source: `${head}${body}\nexport {};\n`, offset: head.split('\n').length - 1 };
  });
}

test("README's code examples compile under strict TypeScript against the typings", () => {
  const examples = readmeExamples();
  assert.ok(examples.length >= 10, `${examples.length} examples`);
  assert.ok(examples.some((e) => /VectorStore\.open\([^)]*scan: 'int8'/.test(e.source)), 'an example opens a snapshot with options');
  assert.ok(examples.some((e) => /\.code ===/.test(e.source)), 'an example reads an error code');
  const dir = tmpDir('hybridstore-readme-');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(ROOT, path.join(dir, 'node_modules', 'hybridstore'));
  fs.symlinkSync(path.join(ROOT, 'node_modules', '@langchain'), path.join(dir, 'node_modules', '@langchain'));
  const files = examples.map((e) => {
    const name = `readme-${e.line}.mts`;
    fs.writeFileSync(path.join(dir, name), e.source);
    return name;
  });
  const compilerOptions = {
    strict: true, module: 'nodenext', target: 'es2022', noEmit: true, types: ['node'],
    typeRoots: [path.join(ROOT, 'node_modules', '@types')],
  };
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({ compilerOptions, files }));
  const r = node([path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc'), '-p', dir]);
  // Each error named by its README line.
  const named = r.out.replace(/\S*readme-(\d+)\.mts\((\d+),(\d+)\)/g, (_, at, l, c) => {
    const e = examples.find((x) => x.line === Number(at));
    return `README.md:${e.line + Number(l) - 1 - e.offset}:${c}`;
  });
  assert.equal(r.status, 0, named);
});

test('a missing or unloadable native module is explained in one message with its fix', async (t) => {
  // A copy of the package's JavaScript with no build and no prebuilt binary.
  const copy = tmpDir('hybridstore-copy-');
  fs.cpSync(path.join(ROOT, 'lib'), path.join(copy, 'lib'), { recursive: true });
  fs.copyFileSync(path.join(ROOT, 'package.json'), path.join(copy, 'package.json'));
  const broken = tmpDir('hybridstore-broken-');
  fs.writeFileSync(path.join(broken, 'vector_store.node'), 'not a shared object');
  const cases = [
    { name: 'no binary, node-gyp-build absent', dir: copy, env: { HYBRIDSTORE_MODULE: '' }, message: /no native module for linux-x64 \(glibc\), Node [\d.]+: no prebuilt binary fits .* install script did not run .* Fix: .*run `npm rebuild hybridstore`/ },
    { name: 'HYBRIDSTORE_MODULE names no file', dir: ROOT, env: { HYBRIDSTORE_MODULE: path.join(broken, 'absent.node') }, message: /cannot load the native module .*absent\.node: Cannot find module.* Fix: run `npm rebuild hybridstore --build-from-source`/ },
    { name: 'a file that is no module', dir: ROOT, env: { HYBRIDSTORE_MODULE: path.join(broken, 'vector_store.node') }, message: /cannot load the native module .*vector_store\.node: .*(invalid ELF header|too short).* Fix:/ },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const script = `try { require(${JSON.stringify(c.dir)}); } catch (e) { console.log(JSON.stringify({ code: e.code, message: e.message })); }`;
      const r = node(['-e', script], { env: c.env });
      const { code, message } = JSON.parse(r.out);
      assert.equal(code, 'HYBRIDSTORE_NO_BINARY');
      assert.match(message, c.message);
      assert.equal(message.split('\n').length, 1, message);
    });
  }
  await t.test('with node-gyp-build: no binary for the platform', () => {
    fs.mkdirSync(path.join(copy, 'node_modules'));
    fs.symlinkSync(path.join(ROOT, 'node_modules', 'node-gyp-build'), path.join(copy, 'node_modules', 'node-gyp-build'));
    const r = node(['-e', `try { require(${JSON.stringify(copy)}); } catch (e) { console.log(e.message); }`], { env: { HYBRIDSTORE_MODULE: '' } });
    assert.match(r.out, /^hybridstore: no native module for .* Fix: .*`npm install-scripts approve hybridstore`.*`npm rebuild hybridstore`/);
  });
});

test('build knobs: portable unless asked, job count, CMake definitions from npm', () => {
  const cases = [
    { env: {}, native: 'OFF' },
    { env: { HYBRIDSTORE_NATIVE: '1' }, native: 'ON' },
    { env: { HYBRIDSTORE_NATIVE: 'off' }, native: 'OFF' },
    { env: { npm_config_hybridstore_native: 'true' }, native: 'ON' },
    { env: { npm_config_hybridstore_native: 'true', HYBRIDSTORE_NATIVE: '0' }, native: 'OFF' },
    { env: { npm_config_cmake_HYBRIDSTORE_NATIVE: 'ON' }, native: 'OFF', extra: '--CDHYBRIDSTORE_NATIVE=ON' },
  ];
  for (const c of cases) {
    const args = configArgs(c.env);
    assert.equal(args[0], `--CDHYBRIDSTORE_NATIVE=${c.native}`, JSON.stringify(c.env));
    // A definition from npm's configuration comes later and wins.
    if (c.extra) assert.equal(args.at(-1), c.extra);
  }
  const jobs = [
    { env: { JOBS: '3' }, jobs: '3' },
    { env: { CMAKE_BUILD_PARALLEL_LEVEL: '5' }, jobs: '5' },
    { env: { JOBS: '2', CMAKE_BUILD_PARALLEL_LEVEL: '5' }, jobs: '2' },
    { env: { JOBS: 'many' }, jobs: jobCount({}) },
  ];
  for (const c of jobs) assert.equal(jobCount(c.env), c.jobs, JSON.stringify(c.env));
  assert.ok(Number(jobCount({})) >= 1);

  const fromSource = [
    [{}, false], [{ npm_config_build_from_source: 'true' }, true], [{ npm_config_build_from_source: 'false' }, false],
    [{ npm_config_build_from_source: 'sharp,hybridstore' }, true], [{ npm_config_build_from_source: 'sharp' }, false],
    [{ HYBRIDSTORE_BUILD_FROM_SOURCE: '1' }, true], [{ HYBRIDSTORE_BUILD_FROM_SOURCE: '0' }, false],
  ];
  for (const [env, expected] of fromSource) assert.equal(fromSourceRequested(env), expected, JSON.stringify(env));
});
