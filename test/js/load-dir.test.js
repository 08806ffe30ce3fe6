'use strict';
// loadDir, loadDirMMap and loadDirAdaptive: which entries and file shapes load, their messages, and what a load leaves open.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { VectorStore, runChild, fixtureDir, tmpDir, doc } = require('./helpers');

const MODES = ['loadDir', 'loadDirAdaptive', 'loadDirMMap'];
const D = (id, text = 'some text') => doc(id, text, [1, 2]);
const INCOMPLETE =
  'INCOMPLETE_ARRAY_OR_OBJECT: JSON document ended early in the middle of an object or array.';
const NOT_OBJECT = 'INCORRECT_TYPE: The JSON element does not have the requested type.';
const TRAILING = 'TRAILING_CONTENT: Unexpected trailing content in the JSON input.';

// Loads dir into a new store of dimension 2 in a child process.
function load(method, dir, { dimension = 2, before = '' } = {}) {
  const r = runChild(`
    const s = new VectorStore(${dimension});
    ${before}
    let error = null;
    try { s.${method}(${JSON.stringify(dir)}); } catch (e) { error = e.message; }
    const ids = s.isFinalized() ? s.searchVector(new Float32Array(${dimension}), 1e7).map((r) => r.id).sort() : [];
    console.log(JSON.stringify({ size: s.size(), finalized: s.isFinalized(), ids, error }));
  `);
  assert.equal(r.status, 0, r.stderr);
  return { ...JSON.parse(r.stdout), stderr: r.stderr };
}

const withoutSummary = (stderr) => stderr.replace(/^Adaptive loader: .*\n/m, '');

test('file shapes and their messages', async (t) => {
  const cases = [
    { name: 'empty array', content: '[]', size: 0, line: '' },
    { name: 'one document object', content: JSON.stringify(D('one')), size: 1, line: '' },
    {
      name: 'array with a non-object skipped',
      content: `\n   [${JSON.stringify(D('a'))}, 5, ${JSON.stringify(D('b'))}]`,
      size: 2,
      line: `Error in FILE: element 1 (byte ${5 + JSON.stringify(D('a')).length + 2}) is a number, not a document object; skipped\n`,
    },
    { name: 'array without its closing bracket', content: `[${JSON.stringify(D('a'))}`, size: 0, line: `Error getting array from FILE: ${INCOMPLETE}\n` },
    { name: 'cut inside a string', content: '[{"id":"a","text":"unterminated', size: 0, line: /^Error parsing FILE: .+\n$/ },
    { name: 'object without its closing brace', content: '{"id":"a","text":"t","metadata":{"embedding":[1,2]}', size: 0, line: `Error parsing FILE: ${INCOMPLETE}\n` },
    { name: 'objects one per line', content: `${JSON.stringify(D('a'))}\n${JSON.stringify(D('b'))}\n`, size: 0, line: `Error parsing FILE: ${TRAILING}\n` },
    { name: 'a lone string', content: '"just a string"', size: 0, line: `Error parsing FILE: ${NOT_OBJECT}\n` },
    { name: 'a lone number', content: '42', size: 0, line: `Error parsing FILE: ${NOT_OBJECT}\n` },
    { name: 'byte-order mark then array', content: `\ufeff[${JSON.stringify(D('a'))}]`, size: 1, line: '' },
    { name: 'byte-order mark then object', content: `\ufeff${JSON.stringify(D('a'))}`, size: 1, line: '' },
    { name: 'empty file', content: '', size: 0, line: 'Error parsing FILE: EMPTY: no JSON found\n' },
    { name: 'blanks only', content: '   \n\t  ', size: 0, line: 'Error parsing FILE: EMPTY: no JSON found\n' },
    {
      name: 'wrong embedding length among good documents',
      content: JSON.stringify([D('a'), doc('bad', 't', [1, 2, 3]), D('c')]),
      size: 2,
      line: 'Error adding document from FILE [1]: Too many embedding values: expected 2, got at least 3\n',
    },
    {
      name: 'missing metadata',
      content: JSON.stringify({ id: 'a', text: 't' }),
      size: 0,
      line: "Error adding document from FILE: Missing required field 'metadata'\n",
    },
    {
      name: 'text then content in one array file',
      content: JSON.stringify([D('a'), { id: 'b', content: 'c', metadata: { embedding: [1, 2] } }]),
      size: 2,
      line: '',
    },
  ];
  for (const c of cases) {
    for (const method of MODES) {
      await t.test(`${c.name} (${method})`, () => {
        const dir = fixtureDir({ 'f.json': c.content });
        const file = path.join(dir, 'f.json');
        const r = load(method, dir);
        assert.equal(r.size, c.size);
        assert.equal(r.finalized, true);
        const stderr = withoutSummary(r.stderr).split(file).join('FILE');
        if (c.line instanceof RegExp) assert.match(stderr, c.line);
        else assert.equal(stderr, c.line);
        if (method !== 'loadDirMMap') assert.match(r.stderr, /^Adaptive loader: 1 files read by the parser threads \(1 under 5 MiB, 0 of 5 MiB or more\)\n/m);
      });
    }
  }
});

test('which entries are loaded', () => {
  const dir = fixtureDir({
    'a.JSON': D('upper'),
    'b.json.bak': D('bak'),
    '.json': D('dot'),
    'c.json': D('c'),
    'd.b.json': D('db'),
  });
  fs.mkdirSync(path.join(dir, 'sub'));
  fs.writeFileSync(path.join(dir, 'sub', 'e.json'), JSON.stringify(D('nested')));
  for (const method of MODES) {
    const r = load(method, dir);
    assert.deepEqual(r.ids, ['c', 'db'], method);
  }
});

test('a directory named x.json and a dangling link y.json', () => {
  const dir = fixtureDir({ 'ok.json': D('ok') });
  fs.mkdirSync(path.join(dir, 'x.json'));
  fs.symlinkSync(path.join(dir, 'missing-target'), path.join(dir, 'y.json'));
  const adaptive = load('loadDir', dir);
  assert.deepEqual(adaptive.ids, ['ok']);
  // Each entry that is not loaded is named, in every mode.
  assert.deepEqual(adaptive.stderr.trim().split('\n').sort(), [
    'Adaptive loader: 1 files read by the parser threads (1 under 5 MiB, 0 of 5 MiB or more)',
    `Error getting size of ${path.join(dir, 'x.json')}: Is a directory`,
    `Error getting size of ${path.join(dir, 'y.json')}: No such file or directory`,
  ]);
  const mmap = load('loadDirMMap', dir);
  assert.deepEqual(mmap.ids, ['ok']);
  const lines = mmap.stderr.trim().split('\n').sort();
  assert.deepEqual(lines, [`Error mapping file ${path.join(dir, 'x.json')}: Not a regular file`,
    `Error mapping file ${path.join(dir, 'y.json')}: No such file or directory`]);
});

test('an empty directory finalizes the store silently', () => {
  const dir = tmpDir();
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'not json');
  for (const method of MODES) {
    const r = load(method, dir);
    assert.deepEqual([r.size, r.finalized, r.stderr], [0, true, ''], method);
  }
});

test('a finalized store is left alone, and the load says why it read nothing', () => {
  const dir = fixtureDir({ 'a.json': D('a'), 'bad.json': '' });
  const line = `Error loading ${dir}: Store already finalized, cannot add more documents: use upsert() to add or replace documents after finalize()\n`;
  for (const method of MODES) {
    const r = load(method, dir, { before: `s.addDocument({ id: 'first', text: 't', metadata: { embedding: [1, 2] } }); s.finalize();` });
    assert.deepEqual([r.size, r.stderr], [1, line], method);
    const twice = load(method, dir, { before: `s.${method}(${JSON.stringify(dir)});` });
    assert.equal(twice.size, 1);
    assert.ok(twice.stderr.endsWith(line), twice.stderr);
  }
  const store = new VectorStore(2, { log: false });
  store.finalize();
  assert.deepEqual(store.loadDir(dir).errors, [{ path: dir, message: line.trim() }]);
});

test('a directory that cannot be listed throws, naming it, and leaves the store open', () => {
  const missing = path.join(tmpDir(), 'nope');
  const file = path.join(fixtureDir({ 'a.json': D('a') }), 'a.json');
  for (const method of MODES) {
    for (const [target, reason] of [[missing, /No such file or directory/], [file, /Not a directory/]]) {
      const store = new VectorStore(2);
      assert.throws(() => store[method](target), (e) => e instanceof Error && e.message.includes(target) && reason.test(e.message));
      assert.equal(store.isFinalized(), false);
      store.addDocument(D('later'));
      assert.equal(store.size(), 1);
    }
    assert.throws(() => new VectorStore(2)[method](), TypeError);
    assert.throws(() => new VectorStore(2)[method](5), TypeError);
  }
});

test("the adaptive loader's summary counts the files below 5 MiB and from 5 MiB on", () => {
  // A valid document padded with blanks to an exact size.
  const sized = (id, bytes) => {
    const body = JSON.stringify(D(id));
    return body + ' '.repeat(bytes - body.length);
  };
  const LIMIT = 5 * 2 ** 20;
  const cases = [
    { files: { 'small.json': sized('s', 1024), 'big.json': sized('b', 6 * 2 ** 20) }, summary: [1, 1] },
    { files: { 'edge.json': sized('e', LIMIT) }, summary: [0, 1] },
    { files: { 'below.json': sized('e', LIMIT - 1) }, summary: [1, 0] },
  ];
  for (const c of cases) {
    const dir = fixtureDir(c.files);
    const r = load('loadDir', dir);
    assert.equal(r.stderr, `Adaptive loader: ${c.summary[0] + c.summary[1]} files read by the parser threads (${c.summary[0]} under 5 MiB, ${c.summary[1]} of 5 MiB or more)\n`);
    assert.equal(r.size, Object.keys(c.files).length);
    for (const method of ['loadDirAdaptive', 'loadDirMMap']) assert.equal(load(method, dir).size, r.size, method);
  }
});

test('more than 1024 files load, and all three methods give the same documents', () => {
  const files = {};
  for (let i = 0; i < 1300; i++) files[`f${i}.json`] = i % 2 ? D(`d${i}`, `text ${i}`) : [D(`d${i}a`), D(`d${i}b`)];
  const dir = fixtureDir(files);
  const results = MODES.map((m) => load(m, dir));
  assert.equal(results[0].size, 1950);
  assert.equal(results[0].stderr, 'Adaptive loader: 1300 files read by the parser threads (1300 under 5 MiB, 0 of 5 MiB or more)\n');
  for (const r of results) assert.deepEqual(r.ids, results[0].ids);
});

test('no descriptor or mapping stays open after a load', () => {
  const files = {};
  for (let i = 0; i < 50; i++) files[`f${i}.json`] = [D(`a${i}`), D(`b${i}`)];
  files['big.json'] = JSON.stringify(D('big')) + ' '.repeat(6 * 2 ** 20);
  const dir = fixtureDir(files);
  const openHere = () => {
    const fds = fs.readdirSync('/proc/self/fd').filter((fd) => {
      try {
        return fs.readlinkSync(`/proc/self/fd/${fd}`).startsWith(dir);
      } catch {
        return false;
      }
    });
    const maps = fs.readFileSync('/proc/self/maps', 'utf8').split('\n').filter((l) => l.includes(dir));
    return fds.length + maps.length;
  };
  for (const method of MODES) {
    const store = new VectorStore(2);
    store[method](dir);
    assert.equal(store.size(), 101);
    assert.equal(openHere(), 0, method);
  }
});

test('a directory loads into the same store every time: slots in the order of file names, then of places in each file', () => {
  // Every document has the same text and embedding, so that every search ties on all of them and answers in slot order.
  const same = (id) => doc(id, 'same words', [1, 1]);
  const files = {};
  const order = [];
  const random = require('./helpers').rng(99);
  // Written in an order of their own; names whose byte order differs from a locale's ('B' < 'a' < 'b10' < 'b9').
  const names = ['b9.json', 'a.jsonl', 'B.json', 'b10.json', 'c.ndjson', 'one.json', 'z.json', 'ab.json'];
  for (let f = 0; f < 32; f++) names.push(`f${(f * 13) % 32}.json`);
  // Files of more documents than a reader holds back at a time.
  const large = { 'b0.json': 4200, 'm.jsonl': 5000 };
  names.push(...Object.keys(large));
  for (const name of names) {
    const n = name === 'one.json' ? 1 : large[name] ?? 1 + Math.floor(random() * 40);
    const docs = Array.from({ length: n }, (_, i) => same(`${name}#${i}`));
    if (name.endsWith('.json') && name !== 'one.json') files[name] = docs;
    else if (name === 'one.json') files[name] = docs[0];
    else files[name] = docs.map((d) => JSON.stringify(d)).join('\n');
  }
  const sorted = [...names].sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y)));
  for (const name of sorted) {
    const n = name === 'one.json' ? 1 : Array.isArray(files[name]) ? files[name].length : files[name].split('\n').length;
    for (let i = 0; i < n; i++) order.push(`${name}#${i}`);
  }
  const dir = fixtureDir(files);
  const r = runChild(`
    (async () => {
      const q = new Float32Array([1, 1]);
      const answers = (s) => ({
        all: s.searchVector(q, 1e6).map((h) => h.id),
        bm25: s.searchBM25('same words', 10).map((h) => h.id),
        hybrid: s.searchHybrid(q, 'same', 10).map((h) => h.id),
      });
      // The whole order once; of the other loads, whether theirs is the same.
      const out = [];
      for (const threads of [1, 2, 3, 8, undefined, undefined, undefined]) {
        for (const method of ['loadDir', 'loadDirMMap', 'loadDirAsync']) {
          const s = new VectorStore(2, threads ? { threads } : {});
          await s[method](${JSON.stringify(dir)});
          const a = answers(s);
          if (out.length > 0) a.all = a.all.join() === out[0].all.join() ? 'same' : a.all.slice(0, 50);
          out.push({ how: method + ' threads ' + threads, ...a });
        }
      }
      // Documents added before the load keep their slots; at capacity, the ones kept are the first in that order.
      for (const capacity of [60, ${order.indexOf('b0.json#4200') + 2}]) {
        const before = new VectorStore(2, { capacity, log: false });
        before.addDocument({ id: 'first', text: 'same words', metadata: { embedding: [1, 1] } });
        const report = before.loadDir(${JSON.stringify(dir)});
        const errors = report.errors.map((e) => e.message);
        const why = ' Store capacity exceeded: the store holds at most ' + capacity + ' documents';
        out.push({ how: 'capacity', capacity, ...answers(before), errors: errors.length, others: errors.filter((l) => !l.endsWith(why)).slice(0, 5) });
      }
      console.log(JSON.stringify(out));
    })();
  `);
  assert.equal(r.status, 0, `${r.signal} ${r.stderr.slice(-2000)}`);
  const out = JSON.parse(r.stdout);
  assert.deepEqual(out[0].all, order, out[0].how);
  for (const a of out) {
    if (a.how === 'capacity') {
      assert.deepEqual(a.all, ['first', ...order.slice(0, a.capacity - 1)]);
      assert.equal(a.errors, order.length - (a.capacity - 1));
      assert.deepEqual(a.others, []);
      continue;
    }
    if (a !== out[0]) assert.equal(a.all, 'same', a.how);
    assert.deepEqual(a.bm25, order.slice(0, 10), a.how);
    assert.deepEqual(a.hybrid, order.slice(0, 10), a.how);
  }
});
