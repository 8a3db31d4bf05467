// Builds the page into an output folder (dist/):
//   index.html
//   assets/index-<hash>.js, assets/index-<hash>.css, assets/window-<hash>.js,
//   assets/event-<hash>.js, assets/velmor-logo-512-<hash>.png, assets/velmor-logo-128-<hash>.png
// where <hash> is the first 8 hexadecimal digits of the SHA-256 digest of the file's final bytes.
// Modules refer to each other by their hashed names, so each is hashed after the ones it names.
// The page script is one esbuild bundle of src/main.js with its modules, its Markdown texts and
// its npm libraries, minified; the window and event modules stay files of their own, which the
// bundle imports by their hashed names.
//
// usage: node scripts/build.mjs --out DIR --version X.Y.Z

import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { build } from 'esbuild';

const webRoot = join(dirname(fileURLToPath(import.meta.url)), '..');

function fail(text) {
  console.error(`page build: ${text}`);
  process.exit(1);
}

function buildHash(bytes) {
  return createHash('sha256').update(bytes).digest('hex').slice(0, 8);
}

function substitute(text, fileName, replacements) {
  let out = text;
  for (const [from, to] of replacements) {
    if (!out.includes(from)) fail(`${fileName} does not contain ${from}`);
    out = out.replaceAll(from, to);
  }
  return out;
}

// The page runs under a policy without 'unsafe-eval': code that builds code from text would
// fail at run time, so the build refuses it up front.
const FORBIDDEN = [
  [/\beval\s*\(/, 'eval('],
  [/\bnew\s+Function\b/, 'new Function'],
  [/<\/script/i, '</script'],
];

function checkScript(fileName, text) {
  for (const [pattern, what] of FORBIDDEN) {
    if (pattern.test(text)) fail(`${fileName} contains ${what}`);
  }
}

const { values } = parseArgs({
  options: { out: { type: 'string' }, version: { type: 'string' } },
});
if (!values.out) fail('missing --out');
if (!values.version || !/^\d+\.\d+\.\d+([-+][0-9A-Za-z.+-]*)?$/.test(values.version)) {
  fail('missing or malformed --version');
}

const assets = new Map();

function addAsset(baseName, extension, bytes) {
  const name = `${baseName}-${buildHash(bytes)}.${extension}`;
  assets.set(name, bytes);
  return name;
}

function source(relativePath) {
  return readFileSync(join(webRoot, relativePath));
}

function addScript(baseName, relativePath, replacements) {
  const text = substitute(source(relativePath).toString('utf8'), relativePath, replacements);
  checkScript(relativePath, text);
  return addAsset(baseName, 'js', Buffer.from(text, 'utf8'));
}

const logo512 = addAsset('velmor-logo-512', 'png', source('public/velmor-logo-512.png'));
const logo128 = addAsset('velmor-logo-128', 'png', source('public/velmor-logo-128.png'));
const style = addAsset('index', 'css', source('src/style.css'));
const eventModule = addScript('event', 'src/event.js', []);
const windowModule = addScript('window', 'src/window.js', [["'./event.js'", `'./${eventModule}'`]]);
// The bundle keeps `event.js` and `window.js` outside, under their hashed names.
const externalModules = new Map([
  [join(webRoot, 'src', 'event.js'), `./${eventModule}`],
  [join(webRoot, 'src', 'window.js'), `./${windowModule}`],
]);
const keepChannelModulesOutside = {
  name: 'channel-modules',
  setup(build) {
    build.onResolve({ filter: /(^|\/)(event|window)\.js$/ }, (args) => {
      const target = externalModules.get(join(args.resolveDir, args.path));
      return target ? { path: target, external: true } : undefined;
    });
  },
};

async function bundlePageScript() {
  const result = await build({
    absWorkingDir: webRoot,
    entryPoints: ['src/main.js'],
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: 'es2022',
    minify: true,
    legalComments: 'none',
    charset: 'utf8',
    write: false,
    logLevel: 'silent',
    loader: { '.md': 'text' },
    plugins: [keepChannelModulesOutside],
  });
  if (result.errors.length) fail(result.errors.map((e) => e.text).join('; '));
  return result.outputFiles[0].text;
}

const pageText = substitute(await bundlePageScript(), 'src/main.js', [
  ['__VELMOR_VERSION__', values.version],
  ['__VELMOR_LOGO_128__', `./${logo128}`],
  ['__VELMOR_LOGO_512__', `./${logo512}`],
]);
checkScript('src/main.js', pageText);
const pageScript = addAsset('index', 'js', Buffer.from(pageText, 'utf8'));

const indexHtml = substitute(source('index.html').toString('utf8'), 'index.html', [
  ['__VELMOR_PAGE_SCRIPT__', pageScript],
  ['__VELMOR_PAGE_STYLE__', style],
]);

rmSync(values.out, { recursive: true, force: true });
mkdirSync(join(values.out, 'assets'), { recursive: true });
writeFileSync(join(values.out, 'index.html'), indexHtml);
for (const [name, bytes] of assets) writeFileSync(join(values.out, 'assets', name), bytes);
