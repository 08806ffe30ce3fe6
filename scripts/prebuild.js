// Builds the prebuilt binaries that `npm pack` puts into the package:
// prebuilds/linux-x64/ and prebuilds/linux-arm64/vector_store.napi.glibc.node, the layout
// node-gyp-build reads; the arm64 one with Debian's cross compiler (g++-aarch64-linux-gnu) and
// arm64 libraries, installed with apt-get when missing. They are portable (no -march=native) and
// need nothing at run time beyond glibc, libstdc++ and libgcc (check:package holds their symbol
// versions to RHEL 9's: glibc 2.34, GLIBCXX_3.4.29): Abseil is compiled in from Debian's
// source package, fetched once into .cache/abseil/ with apt-get (Debian's libabsl_*.a are not
// position independent). The analyzer's libstemmer and libutf8proc come from Debian's own static
// archives, which are position independent (the link of the shared module would fail otherwise).
const fs = require('fs');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');
const { buildTools, cmakeJsCompile, ROOT } = require('./build');
const { ensureArm64Packages } = require('./system-deps');

const BINARY = 'vector_store.napi.glibc.node';
const CACHE = path.join(ROOT, '.cache', 'abseil');
// Per architecture: its build tree, the toolchain file of a cross build, its binutils prefix and its
// dynamic loader.
const TARGETS = {
  x64: { build: 'build-prebuild', toolchain: null, tools: '', loader: 'ld-linux-x86-64' },
  arm64: { build: 'build-prebuild-arm64', toolchain: 'cmake/aarch64-linux-gnu.cmake', tools: 'aarch64-linux-gnu-', loader: 'ld-linux-aarch64' },
};
// Libraries every Linux with glibc has; anything else would have to come with the package.
const allowed = (target) => new RegExp(`^(libc|libm|libdl|librt|libpthread|${target.loader}|libstdc\\+\\+|libgcc_s)\\.so`);

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', ...opts });
  if (r.status !== 0) {
    console.error(`prebuild: ${cmd} ${args.join(' ')} failed${r.error ? `: ${r.error.message}` : ''}`);
    process.exit(1);
  }
}

// The system's apt sources, turned into source-package sources.
function debSrcSources() {
  const out = [];
  const dir = '/etc/apt/sources.list.d';
  for (const file of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
    if (file.endsWith('.sources')) out.push(fs.readFileSync(path.join(dir, file), 'utf8').replace(/^Types:.*$/gm, 'Types: deb-src'));
    if (file.endsWith('.list')) out.push(fs.readFileSync(path.join(dir, file), 'utf8').replace(/^deb\s/gm, 'deb-src '));
  }
  if (fs.existsSync('/etc/apt/sources.list')) out.push(fs.readFileSync('/etc/apt/sources.list', 'utf8').replace(/^deb\s/gm, 'deb-src '));
  return out;
}

// Debian's Abseil sources, patched as Debian builds them, at the version of the installed
// libabsl-dev (the one the tests ran against) when there is one.
function abseilSource() {
  let version = '';
  try {
    // One line per installed architecture (multiarch installs the same version for each).
    version = execFileSync('dpkg-query', ['-W', '-f=${Version}\n', 'libabsl-dev'], { encoding: 'utf8' }).split('\n')[0].trim();
  } catch {}
  const dir = path.join(CACHE, `abseil-${version || 'candidate'}`);
  if (fs.existsSync(path.join(dir, 'CMakeLists.txt'))) return dir;

  const apt = path.join(CACHE, 'apt');
  for (const d of ['sources', 'lists/partial', 'cache/archives/partial', 'download']) fs.mkdirSync(path.join(apt, d), { recursive: true });
  const sources = debSrcSources();
  sources.forEach((text, i) => fs.writeFileSync(path.join(apt, 'sources', `src-${i}.${/^Types:/m.test(text) ? 'sources' : 'list'}`), text));
  const options = [
    '-o', 'Dir::Etc::SourceList=/dev/null', '-o', `Dir::Etc::SourceParts=${path.join(apt, 'sources')}`,
    '-o', `Dir::State::Lists=${path.join(apt, 'lists')}`, '-o', `Dir::Cache=${path.join(apt, 'cache')}`,
    '-o', 'Debug::NoLocking=1', '-o', 'APT::Sandbox::User=root', '-qq',
  ];
  console.error(`prebuild: fetching Debian's abseil ${version || ''} source package`);
  run('apt-get', [...options, 'update']);
  const download = path.join(apt, 'download');
  run('apt-get', [...options, 'source', '--download-only', version ? `abseil=${version}` : 'abseil'], { cwd: download });
  const dsc = fs.readdirSync(download).find((f) => f.endsWith('.dsc'));
  run('dpkg-source', ['-x', path.join(download, dsc), dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  return dir;
}

function neededLibraries(file) {
  const text = execFileSync('readelf', ['-d', file], { encoding: 'utf8' });
  return [...text.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
}

function debianCopyright(pkg) {
  return fs.readFileSync(path.join('/usr/share/doc', pkg, 'copyright'), 'utf8');
}

function notices() {
  const licence = (dir) => fs.readFileSync(path.join(dir, 'LICENSE'), 'utf8');
  const tools = buildTools();
  return [
    'vector_store.napi.glibc.node contains code of the following projects, under these licences.\n',
    `== simdjson (${tools.simdjson})\n\n${licence(tools.simdjson)}`,
    `== Abseil (Debian source package)\n\n${licence(abseilSource())}`,
    `== Snowball libstemmer (Debian's libstemmer-dev)\n\n${debianCopyright('libstemmer-dev')}`,
    `== utf8proc (Debian's libutf8proc-dev)\n\n${debianCopyright('libutf8proc-dev')}`,
  ].join('\n');
}

function buildFor(arch) {
  const target = TARGETS[arch];
  const build = path.join(ROOT, target.build);
  const dir = path.join(ROOT, 'prebuilds', `linux-${arch}`);
  const absl = abseilSource();
  const env = { ...process.env, HYBRIDSTORE_NATIVE: '0' };
  const args = ['--out', build, `--CDHYBRIDSTORE_ABSL_SOURCE=${absl}`, '--CDCMAKE_BUILD_TYPE=Release'];
  if (target.toolchain) args.push(`--CDCMAKE_TOOLCHAIN_FILE=${path.join(ROOT, target.toolchain)}`);
  if (!cmakeJsCompile(args, { env })) {
    console.error(`prebuild: the ${arch} build failed`);
    process.exit(1);
  }
  const built = path.join(build, 'Release', 'vector_store.node');
  const needed = neededLibraries(built);
  // The analyzer's libraries must be in the binary, not beside it.
  const linked = execFileSync('nm', ['--defined-only', built], { encoding: 'utf8', maxBuffer: 1 << 28 });
  for (const symbol of ['sb_stemmer_new', 'utf8proc_decompose_custom']) {
    if (!linked.includes(symbol)) {
      console.error(`prebuild: ${built} does not contain ${symbol}: link the static archive`);
      process.exit(1);
    }
  }
  const foreign = needed.filter((lib) => !allowed(target).test(lib));
  if (foreign.length) {
    console.error(`prebuild: ${built} needs ${foreign.join(', ')}, which the package does not carry`);
    process.exit(1);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const dest = path.join(dir, BINARY);
  run(`${target.tools}strip`, ['--strip-unneeded', '-o', dest, built]);
  fs.writeFileSync(path.join(dir, 'THIRD-PARTY-NOTICES.txt'), notices());
  console.error(`prebuild: ${path.relative(ROOT, dest)} (${(fs.statSync(dest).size / 1024).toFixed(0)} KiB), needs ${needed.join(' ')}`);
}

function main() {
  if (process.platform !== 'linux' || process.arch !== 'x64') {
    console.error(`prebuild: prebuilt binaries are made on linux-x64, not ${process.platform}-${process.arch}`);
    process.exit(1);
  }
  buildFor('x64');
  ensureArm64Packages();
  buildFor('arm64');
}

main();
