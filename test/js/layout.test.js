'use strict';
// The layers of src/: the build's include check refuses what breaks them, and the architecture notes
// name every source file in its folder.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { ROOT, tmpDir } = require('./helpers');

const CHECK = path.join(ROOT, 'cmake', 'check_layers.cmake');

// Runs the include check over a tree of { 'folder/file': 'contents' }; its status and message.
function checkTree(files) {
  const dir = tmpDir();
  const src = path.join(dir, 'src');
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(src, name)), { recursive: true });
    fs.writeFileSync(path.join(src, name), content);
  }
  const stamp = path.join(dir, 'layers.stamp');
  const r = spawnSync('cmake', [`-DSOURCE_DIR=${src}`, `-DSTAMP=${stamp}`, '-P', CHECK], { encoding: 'utf8' });
  return { status: r.status, message: `${r.stdout}${r.stderr}`.replace(/\s+/g, ' '), stamped: fs.existsSync(stamp) };
}

const SOUND = {
  'base/pool.h': '#pragma once\n#include <vector>\n',
  'columns/rows.h': '#pragma once\n#include "base/pool.h"\n#include "absl/container/flat_hash_map.h"\n',
  'store/store.h': '#pragma once\n#include "columns/rows.h"\n',
  'store/store.cc': '#include "store/store.h"\n  #  include "base/pool.h"\n',
  'ingest/loader.cc': '#include "store/store.h"\n',
  'persist/snapshot.cc': '#include "store/store.h"\n',
  'node/binding.cc': '#include <napi.h>\n#include "ingest/loader.h"\n#include "persist/snapshot.h"\n',
  'node/binding2.cc': '#include "node_api.h"\n',
};

test('the include check passes a sound tree and refuses each kind of fault, naming the file', { skip: spawnSync('cmake', ['--version']).status !== 0 && 'no cmake' }, () => {
  const sound = checkTree({ ...SOUND, 'ingest/loader.h': '#pragma once\n', 'persist/snapshot.h': '#pragma once\n' });
  assert.equal(sound.status, 0, sound.message);
  assert.ok(sound.stamped);
  const faults = [
    ['a lower layer including a higher one', 'columns/rows.cc', '#include "store/store.h"\n',
      /src\/columns\/rows\.cc: includes "store\/store\.h" of store\/, but columns\/ may include base, kernels, text, json/],
    ['a layer including one beside it', 'ingest/loader.cc', '#include "persist/snapshot.h"\n',
      /src\/ingest\/loader\.cc: includes "persist\/snapshot\.h" of persist\//],
    ['the lowest layer including any other', 'base/pool.cc', '#include "columns/rows.h"\n', /base\/ may include no other layer/],
    ['Node-API outside node/', 'store/store.cc', '#include <napi.h>\n', /src\/store\/store\.cc: includes napi\.h, and only src\/node\/ may include Node-API/],
    ['Node-API by another name', 'search/scan.h', '#include "js_native_api.h"\n', /src\/search\/scan\.h: includes js_native_api\.h/],
    ['a header without its folder', 'store/store.cc', '#include "pool.h"\n', /src\/store\/store\.cc: includes "pool\.h" without its folder/],
    ['a header that is not there', 'store/store.cc', '#include "columns/none.h"\n', /includes "columns\/none\.h", which is not in src\//],
    ['a file outside any layer', 'util/misc.h', '#pragma once\n', /src\/util\/misc\.h: not in a layer's folder/],
    ['a file at the top of src/', 'misc.h', '#pragma once\n', /src\/misc\.h: not in a layer's folder/],
  ];
  for (const [what, file, content, message] of faults) {
    const r = checkTree({ ...SOUND, 'ingest/loader.h': '', 'persist/snapshot.h': '', [file]: content });
    assert.notEqual(r.status, 0, what);
    assert.match(r.message, message, what);
    assert.ok(!r.stamped, what);
  }
});

test('the architecture notes name every file of src/ under its folder', () => {
  const notes = fs.readFileSync(path.join(ROOT, 'docs', 'ARCHITECTURE.md'), 'utf8');
  const layout = notes.slice(notes.indexOf('## Layout'), notes.indexOf('\n## ', notes.indexOf('## Layout') + 1));
  // The file lists: a bold `folder/` heading, then one line per file or pair ("`name.*`").
  const named = new Set();
  let folder = null;
  for (const line of layout.split('\n')) {
    const heading = /^\*\*`([a-z0-9_]+)\/`\*\*$/.exec(line);
    if (heading) folder = heading[1];
    else if (folder && line.startsWith('- ')) {
      for (const m of line.slice(0, line.indexOf(':') > 0 ? line.indexOf(':') : undefined).matchAll(/`([^`]+)`/g)) {
        named.add(`${folder}/${m[1]}`);
      }
    } else if (line.trim() && !line.startsWith('- ')) folder = null;
  }
  const missing = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(ROOT, 'src', rel), { withFileTypes: true })) {
      const file = path.posix.join(rel, e.name);
      if (e.isDirectory()) walk(file);
      else if (!named.has(file) && !named.has(file.replace(/\.(h|cc)$/, '.*'))) missing.push(file);
    }
  };
  walk('');
  assert.deepEqual(missing, [], 'docs/ARCHITECTURE.md Layout lists every source file');
});
