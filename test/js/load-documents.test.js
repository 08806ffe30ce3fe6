'use strict';
// What a load reads from each file: every byte is a document that loads, or
// named in a line; each document is read one way only.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { VectorStore, runChild, fixtureDir, doc } = require('./helpers');

const METHODS = ['loadDir', 'loadDirMMap'];
const D = (id) => JSON.stringify(doc(id, 'some words', [1, 2]));

// Loads dir in a child process: the ids stored, and the report's lines by file name.
function load(dir, { method = 'loadDir', options = '{}', dimension = 2 } = {}) {
  const r = runChild(`
    const s = new VectorStore(${dimension}, ${options});
    const report = s.${method}(${JSON.stringify(dir)});
    const hits = s.searchVector(new Float32Array(${dimension}).fill(1), 1e6);
    const byFile = {};
    for (const e of report.errors) {
      const name = e.path === '' ? '' : require('path').basename(e.path);
      (byFile[name] ??= []).push(e.message.split(e.path).join('FILE'));
    }
    console.log(JSON.stringify({ ids: hits.map((h) => h.id).sort(), hits, byFile, documents: report.documents }));
  `);
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

const STOPS = (error, element, loaded) =>
  new RegExp(`^Error parsing FILE: ${error}: .* \\(the array stops at element ${element}, byte \\d+; ${loaded} documents? before it loaded\\)$`);

test('array files: documents load or are named, and a file that adds nothing says why', () => {
  const many = Array.from({ length: 30000 }, (_, i) => D(`m${i}`));
  const cases = {
    'hole.json': { text: `[${D('a1')},,${D('a2')},${D('a3')}]`, ids: ['a1'], lines: [STOPS('TAPE_ERROR', 1, 1)] },
    'leading-comma.json': { text: `[,${D('b1')},${D('b2')}]`, ids: [], lines: [STOPS('TAPE_ERROR', 0, 0)] },
    'missing-comma.json': { text: `[${D('c1')} ${D('c2')}]`, ids: ['c1'], lines: [STOPS('TAPE_ERROR', 1, 1)] },
    'two-arrays.json': {
      text: `[${D('d1')}][${D('d2')}]`,
      ids: ['d1'],
      lines: [/^Error parsing FILE: TRAILING_CONTENT: .* \(after the array, at byte \d+; 1 document loaded\)$/],
    },
    'unclosed-list.json': {
      text: `[${D('e1')},{"id":"e2","text":"t","metadata":{"embedding":[1,2],"tags":[1,2}},${D('e3')}]`,
      ids: ['e1'],
      lines: [STOPS('TAPE_ERROR', 1, 1)],
    },
    'double-comma-in-many.json': {
      text: `[${many.slice(0, 10).join(',')},,${many.slice(10).join(',')}]`,
      ids: many.slice(0, 10).map((_, i) => `m${i}`).sort(),
      lines: [STOPS('TAPE_ERROR', 10, 10)],
    },
    'closed-by-bracket.json': {
      text: '[{"id":"g1","text":"t","metadata":{"embedding":[1,0]}]',
      ids: [],
      lines: [STOPS('TAPE_ERROR', 0, 0)],
    },
    'surplus-braces.json': { text: `[${D('h1')}}}]`, ids: ['h1'], lines: [STOPS('TAPE_ERROR', 1, 1)] },
    'bad-value-between.json': {
      text: `[${D('i1')}, tru, ${D('i2')}]`,
      ids: ['i1', 'i2'],
      lines: [/^Error parsing FILE: element 1 \(byte \d+\): T_ATOM_ERROR: .*; skipped$/],
    },
    'bad-members.json': {
      text: `[${D('j1')},{"id":"j2","text":"t","extra": ,"metadata":{"embedding":[1,2]}},` +
        `{"id":"j3","text":"t","metadata":{"embedding":[1,2]},"extra":tru},${D('j4')}]`,
      ids: ['j1', 'j4'],
      lines: ['Error adding document from FILE [1]: Invalid JSON: TAPE_ERROR: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.', /^Error adding document from FILE \[2\]: Invalid JSON: T_ATOM_ERROR: .+$/],
    },
    'non-objects.json': {
      text: `[${D('k1')}, 5, [], null, ${D('k2')}]`,
      ids: ['k1', 'k2'],
      lines: [
        /^Error in FILE: element 1 \(byte \d+\) is a number, not a document object; skipped$/,
        /^Error in FILE: element 2 \(byte \d+\) is an array, not a document object; skipped$/,
        /^Error in FILE: element 3 \(byte \d+\) is null, not a document object; skipped$/,
      ],
    },
    'one-number.json': { text: '[1]', ids: [], lines: ['Error in FILE: element 0 (byte 1) is a number, not a document object; skipped'] },
    'one-string.json': { text: '[""]', ids: [], lines: ['Error in FILE: element 0 (byte 1) is a string, not a document object; skipped'] },
    'lone-comma.json': { text: '[,]', ids: [], lines: [STOPS('TAPE_ERROR', 0, 0)] },
    'cut-atom.json': { text: '[tru]', ids: [], lines: [/^Error parsing FILE: element 0 \(byte 1\): T_ATOM_ERROR: .*; skipped$/] },
    'trailing-comma.json': {
      text: '[1,]',
      ids: [],
      lines: ['Error in FILE: element 0 (byte 1) is a number, not a document object; skipped', STOPS('TAPE_ERROR', 1, 0)],
    },
    'empty.json': { text: '[ ]', ids: [], lines: [] },
  };
  const dir = fixtureDir(Object.fromEntries(Object.entries(cases).map(([name, c]) => [name, c.text])));
  for (const method of METHODS) {
    const r = load(dir, { method });
    const expectedIds = Object.values(cases).flatMap((c) => c.ids).sort();
    assert.deepEqual(r.ids, expectedIds, method);
    for (const [name, c] of Object.entries(cases)) {
      const lines = r.byFile[name] ?? [];
      assert.equal(lines.length, c.lines.length, `${method} ${name}: ${JSON.stringify(lines)}`);
      c.lines.forEach((want, i) => {
        if (want instanceof RegExp) assert.match(lines[i], want, `${method} ${name}`);
        else assert.equal(lines[i], want, `${method} ${name}`);
      });
      if (c.ids.length === 0 && name !== 'empty.json') assert.ok(lines.length > 0, `${name} says why it adds nothing`);
    }
  }
});

test('each document takes "text", else "content": the same documents on every load and thread count', () => {
  const files = {};
  for (let i = 0; i < 120; i++) {
    const member = i % 3 === 0 ? 'content' : 'text';
    const both = i % 7 === 0;
    const d = { id: `d${i}`, [member]: `words ${member}`, metadata: { embedding: [1, i] } };
    if (both) Object.assign(d, { text: 'from text', content: 'from content' });
    files[`f${i}.json`] = i % 2 ? [d] : d;
  }
  files['neither.json'] = { id: 'none', body: 'x', metadata: { embedding: [1, 0] } };
  const dir = fixtureDir(files);
  const loads = [];
  for (const threads of [1, 2, 8, 0]) {
    for (let run = 0; run < (threads === 0 ? 3 : 1); run++) {
      loads.push(load(dir, { options: threads ? `{ threads: ${threads} }` : '{}' }));
    }
  }
  const expected = Array.from({ length: 120 }, (_, i) => `d${i}`).sort();
  for (const r of loads) {
    assert.deepEqual(r.ids, expected);
    const texts = Object.fromEntries(r.hits.map((h) => [h.id, h.text]));
    for (let i = 0; i < 120; i++) {
      const want = i % 7 === 0 ? 'from text' : `words ${i % 3 === 0 ? 'content' : 'text'}`;
      assert.equal(texts[`d${i}`], want, `d${i}`);
    }
    assert.deepEqual(r.byFile['neither.json'], ["Error adding document from FILE: Missing required field 'text' or 'content'"]);
    const lines = Object.values(r.byFile).flat();
    assert.ok(!lines.some((l) => l.includes('detected from first document')), JSON.stringify(lines));
  }
});

test('a document that repeats a member name is refused, naming it; the others read one way', () => {
  const ok = (id, tag) => `{"id":"${id}","text":"t","metadata":{"embedding":[1,2],"tag":"${tag}"}}`;
  const cases = [
    ['id.json', '{"id":"a","text":"t","id":"b","metadata":{"embedding":[1,2]}}', "Repeated member 'id'"],
    ['text.json', '{"id":"a","text":"t","text":"u","metadata":{"embedding":[1,2]}}', "Repeated member 'text'"],
    ['metadata.json', '{"id":"a","text":"t","metadata":{"embedding":[1,2]},"metadata":{"embedding":[2,1]}}', "Repeated member 'metadata'"],
    ['tag.json', '{"id":"a","text":"t","metadata":{"embedding":[1,2],"tag":"x","tag":"y"}}', "Repeated member 'tag' inside 'metadata'"],
    ['escaped.json', '{"id":"a","text":"t","metadata":{"embedding":[1,2],"tag":"x","t\\u0061g":"y"}}', "Repeated member 't\\u0061g' inside 'metadata'"],
    ['embedding.json', '{"id":"a","text":"t","metadata":{"embedding":[1,2],"embedding":[2,1]}}', "Repeated member 'embedding' inside 'metadata'"],
  ];
  const files = Object.fromEntries(cases.map(([name, text]) => [name, `[${ok(`${name}-before`, 'x')},${text},${ok(`${name}-after`, 'y')}]`]));
  // Names repeated deeper inside the metadata are JSON.parse's alone to read.
  files['nested.json'] = '{"id":"nested","text":"t","metadata":{"embedding":[1,2],"o":{"k":1,"k":2}}}';
  const dir = fixtureDir(files);
  const r = load(dir);
  assert.equal(r.ids.length, 2 * cases.length + 1);
  for (const [name, , line] of cases) {
    assert.deepEqual(r.byFile[name], [`Error adding document from FILE [1]: ${line}`], name);
  }
  assert.equal(r.byFile['nested.json'], undefined);
  // The stored metadata says what the filters see.
  const c = runChild(`
    const s = new VectorStore(2);
    s.loadDir(${JSON.stringify(dir)});
    const all = s.searchVector(new Float32Array([1, 1]), 100);
    const x = s.searchVector(new Float32Array([1, 1]), 100, { filter: { tag: 'x' } }).map((h) => h.id).sort();
    const parsed = all.filter((h) => JSON.parse(h.metadata_json).tag === 'x').map((h) => h.id).sort();
    console.log(JSON.stringify({ x, parsed }));
  `);
  assert.equal(c.status, 0, c.stderr);
  const { x, parsed } = JSON.parse(c.stdout);
  assert.deepEqual(x, parsed);
  assert.equal(x.length, cases.length);
});

test('JSON Lines: *.jsonl and *.ndjson hold one document per line', () => {
  const lines = [
    D('l1'),
    '',
    '   ',
    `${D('l2')}\r`,
    '{"id":"l3","text":"t","metadata":{"embedding":[1,2]},"x":tru}',
    '{"id":"l4","text":"t"}',
    '5',
    `${D('l5')} ${D('l6')}`,
    '{"id":"l7","text":"t","metadata":{"embedding":[1,2]}',
    D('l8'),
  ];
  const dir = fixtureDir({
    'a.jsonl': lines.join('\n'),
    'b.ndjson': `\ufeff${D('n1')}\n${D('n2')}\n`,
    'c.JSONL': D('upper'),
    'd.jsonl.bak': D('bak'),
    'e.json': D('e'),
  });
  for (const method of METHODS) {
    const r = load(dir, { method });
    assert.deepEqual(r.ids, ['e', 'l1', 'l2', 'l8', 'n1', 'n2'], method);
    assert.deepEqual(r.byFile['a.jsonl'], [
      "Error adding document from FILE (line 5): Invalid JSON: T_ATOM_ERROR: Problem while parsing an atom starting with the letter 't'",
      "Error adding document from FILE (line 6): Missing required field 'metadata'",
      'Error in FILE (line 7): a number, not a document object; skipped',
      'Error parsing FILE (line 8): TRAILING_CONTENT: Unexpected trailing content in the JSON input.',
      'Error parsing FILE (line 9): INCOMPLETE_ARRAY_OR_OBJECT: JSON document ended early in the middle of an object or array.',
    ], method);
    assert.equal(r.byFile['b.ndjson'], undefined);
    assert.equal(r.documents, 6);
  }
  // Counted among the files like *.json.
  const c = runChild(`console.log(new VectorStore(2).loadDir(${JSON.stringify(dir)}).files)`);
  assert.equal(c.stdout.trim(), '3');
});

test('seeded damage: a file JSON.parse refuses always has a line; a clean one loads whole and says nothing', () => {
  const { rng } = require('./helpers');
  const random = rng(2112);
  const pick = (s) => s[Math.floor(random() * s.length)];
  const valid = (d) =>
    d !== null && typeof d === 'object' && !Array.isArray(d) && typeof d.id === 'string' &&
    (typeof d.text === 'string' || (d.text === undefined && typeof d.content === 'string')) &&
    d.metadata !== null && typeof d.metadata === 'object' && !Array.isArray(d.metadata) &&
    Array.isArray(d.metadata.embedding) && d.metadata.embedding.length === 2 &&
    d.metadata.embedding.every((x) => typeof x === 'number' && Number.isFinite(Math.fround(x)));
  const files = {};
  const expected = {};
  for (let f = 0; f < 300; f++) {
    const docs = [0, 1, 2].map((i) => ({ id: `f${f}d${i}`, text: 'a b', metadata: { embedding: [1, i], tags: ['x', i], ok: true } }));
    let text = JSON.stringify(docs);
    for (let m = 0; m < 1 + (f % 2); m++) {
      const at = Math.floor(random() * text.length);
      const op = random();
      const ch = pick([',', ']', '}', '[', '{', '"', ':', '1', ' ', 'x']);
      text = op < 0.4 ? text.slice(0, at) + text.slice(at + 1) : op < 0.8 ? text.slice(0, at) + ch + text.slice(at) : text.slice(0, at) + ch + text.slice(at + 1);
    }
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = undefined;
    }
    // Member names repeated by the damage are refused though JSON.parse takes them.
    const repeats = /"(\w+)":[^{}]*,\s*"\1":/.test(text);
    expected[`f${f}.json`] = parsed === undefined ? 'refused' :
      Array.isArray(parsed) && parsed.length > 0 && parsed.every(valid) && !repeats ? parsed.map((d) => d.id) : 'unknown';
    files[`f${f}.json`] = text;
  }
  const dir = fixtureDir(files);
  const r = load(dir);
  let refused = 0;
  let clean = 0;
  for (const [name, want] of Object.entries(expected)) {
    const lines = r.byFile[name] ?? [];
    if (want === 'refused') {
      refused++;
      assert.ok(lines.length > 0, `${name}: ${files[name]}`);
    } else if (Array.isArray(want)) {
      clean++;
      assert.deepEqual(lines, [], `${name}: ${files[name]}`);
      for (const id of want) assert.ok(r.ids.includes(id), `${name}: ${id} missing`);
    }
  }
  assert.ok(refused > 100 && clean > 20, `${refused} refused, ${clean} clean`);
  // Whatever loaded is JSON that JSON.parse reads as the store does.
  for (const h of r.hits) assert.equal(typeof JSON.parse(h.metadata_json), 'object');
});

test('member names are read unescaped, as JSON.parse reads them, in .json and .jsonl files alike', () => {
  const random = require('./helpers').rng(4242);
  // A name with a random choice of its characters written as \u escapes.
  const spell = (name) => `"${[...name].map((c) => (random() < 0.4 ? `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}` : c)).join('')}"`;
  const texts = [];
  for (let i = 0; i < 90; i++) {
    const members = [`${spell('id')}:"d${i}"`];
    const form = i % 3;
    if (form !== 1) members.push(`${spell('text')}:"from text ${i}"`);
    if (form !== 0) members.push(`${spell('content')}:"from content ${i}"`);
    const metadata = [`${spell('embedding')}:[${i % 5},1]`, `${spell('tag')}:"${i % 2 ? 'x' : 'y'}"`];
    if (i % 4 === 0) metadata.reverse();
    members.push(`${spell('metadata')}:{${metadata.join(',')}}`);
    if (i % 5 === 0) members.reverse();
    texts.push(`{${members.join(',')}}`);
  }
  assert.ok(texts.some((t) => t.includes('"\\u0069d"')) && texts.some((t) => t.includes('"m\\u0065tadata"') || t.includes('"\\u006d')));
  const parsed = new Map(texts.map((t) => JSON.parse(t)).map((d) => [d.id, d]));
  const dir = fixtureDir({
    'array.json': `[${texts.slice(0, 40).join(',')}]`,
    'lines.jsonl': texts.slice(40, 80).join('\n'),
    ...Object.fromEntries(texts.slice(80).map((t, i) => [`single${i}.json`, t])),
  });
  for (const options of [{}, { embeddingText: false }]) {
    const store = new VectorStore(2, { log: false, ...options });
    const report = store.loadDir(dir);
    assert.deepEqual(report.errors, [], JSON.stringify(options));
    store.finalize();
    assert.equal(store.size(), texts.length);
    const hits = new Map(store.searchVector(new Float32Array([1, 0]), 200).map((h) => [h.id, h]));
    for (const [id, d] of parsed) {
      assert.equal(store.get(id).text, d.text ?? d.content, id);
      assert.equal(hits.get(id).text, d.text ?? d.content, id);
      assert.deepEqual(JSON.parse(hits.get(id).metadata_json), d.metadata, id);
    }
    // The embedding read from an escaped name is the row searched and the member left out on request.
    for (const hit of store.searchVector(new Float32Array([1, 0]), 200, { embedding: false })) {
      const { embedding, ...rest } = parsed.get(hit.id).metadata;
      assert.deepEqual(JSON.parse(hit.metadata_json), rest, hit.id);
      assert.ok(Math.abs(hit.score - embedding[0] / Math.hypot(...embedding)) < 1e-6, hit.id);
    }
    const tagged = store.searchBM25('from', 200, { filter: { tag: 'x' } }).map((h) => h.id).sort();
    assert.deepEqual(tagged, [...parsed.values()].filter((d) => d.metadata.tag === 'x').map((d) => d.id).sort());
    if (options.embeddingText === false) continue;
    // A snapshot of them opens as the same store.
    const file = path.join(dir, 'names.snap');
    store.save(file);
    const opened = VectorStore.open(file);
    require('fs').rmSync(file);
    const q = new Float32Array([1, 0.5]);
    assert.deepEqual(opened.searchVector(q, 200, { embedding: false }), store.searchVector(q, 200, { embedding: false }));
  }
});
