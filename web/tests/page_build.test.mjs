// The page build's output: the seven assets with hashed names, modules that refer to each other
// by those names, and scripts that need no run-time code generation.
//
// Environment: VELMOR_PAGE_DIST (the build's dist/ folder).

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

const dist = process.env.VELMOR_PAGE_DIST;

function assets() {
  assert.ok(dist, 'VELMOR_PAGE_DIST names the build output');
  return readdirSync(join(dist, 'assets')).sort();
}

test('dist holds the entry document and six assets whose names carry their own digest', () => {
  const names = assets();
  const patterns = [
    /^event-[0-9a-f]{8}\.js$/,
    /^index-[0-9a-f]{8}\.css$/,
    /^index-[0-9a-f]{8}\.js$/,
    /^velmor-logo-128-[0-9a-f]{8}\.png$/,
    /^velmor-logo-512-[0-9a-f]{8}\.png$/,
    /^window-[0-9a-f]{8}\.js$/,
  ];
  assert.equal(names.length, patterns.length, names.join(', '));
  // Names sort by their digests too, so each pattern is looked up rather than taken by position.
  for (const pattern of patterns) assert.ok(names.some((name) => pattern.test(name)), `${pattern} in ${names.join(', ')}`);
  for (const name of names) {
    const digest = createHash('sha256').update(readFileSync(join(dist, 'assets', name))).digest('hex');
    assert.equal(name.match(/-([0-9a-f]{8})\./)[1], digest.slice(0, 8), name);
  }
  assert.deepEqual(readdirSync(dist).sort(), ['assets', 'index.html']);
});

test('the entry document names the page script and style sheet and has no inline code', () => {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const names = assets();
  const script = names.find((n) => /^index-.*\.js$/.test(n));
  const style = names.find((n) => /^index-.*\.css$/.test(n));
  assert.ok(html.includes(`<script type="module" crossorigin src="./assets/${script}"></script>`));
  assert.ok(html.includes(`<link rel="stylesheet" crossorigin href="./assets/${style}">`));
  assert.ok(html.includes('<html lang="en">'));
  assert.ok(html.includes('<title>Velmorix</title>'));
  assert.ok(html.includes(`content="default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'"`));
  assert.ok(html.includes('<div id="app"></div>'));
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/);
  assert.doesNotMatch(html, /<style|nonce=/);
});

test('modules import each other by hashed name, and no script evaluates text as code', () => {
  const names = assets();
  const read = (prefix) => readFileSync(join(dist, 'assets', names.find((n) => n.startsWith(prefix) && n.endsWith('.js'))), 'utf8');
  const eventName = names.find((n) => n.startsWith('event-'));
  const windowName = names.find((n) => n.startsWith('window-'));
  // The page script is minified: its imports read `from"./name"`.
  const importsOf = (text) => [...text.matchAll(/from\s*(['"])\.\/([^'"]+)\1/g)].map((m) => m[2]);
  assert.deepEqual(importsOf(read('window-')), [eventName]);
  assert.deepEqual([...new Set(importsOf(read('index-')))].sort(), [eventName, windowName].sort());
  for (const prefix of ['event-', 'window-', 'index-']) {
    const text = read(prefix);
    assert.doesNotMatch(text, /\beval\s*\(|\bnew\s+Function\b/, prefix);
    assert.doesNotMatch(text, /__VELMOR_(VERSION|LOGO_128|LOGO_512|PAGE_SCRIPT|PAGE_STYLE)__/, prefix);
  }
  const version = process.env.VELMOR_PAGE_VERSION;
  assert.ok([`'${version}'`, `"${version}"`].some((quoted) => read('index-').includes(quoted)), 'the page carries the build version');
  const logo512 = names.find((n) => n.startsWith('velmor-logo-512-'));
  assert.ok(read('index-').includes(`./${logo512}`), 'the page script names the large logo');
});

test('the page script and style sheet stay small', () => {
  const names = assets();
  const size = (pattern) => readFileSync(join(dist, 'assets', names.find((n) => pattern.test(n)))).length;
  const total = size(/^index-.*\.js$/) + size(/^index-.*\.css$/);
  console.log(`page script and style sheet: ${total} bytes`);
  assert.ok(total < 400 * 1024, `${total} bytes`);
});

// The build constants come from the build's command line: the settings the program is built with.
test('the page script carries the build constants given to the build', async () => {
  const { execFileSync } = await import('node:child_process');
  const { mkdtempSync, rmSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const read = (folder) => {
    const name = readdirSync(join(folder, 'assets')).find((n) => /^index-.*\.js$/.test(n));
    return readFileSync(join(folder, 'assets', name), 'utf8');
  };
  const quoted = (text, value) => [`'${value}'`, `"${value}"`].some((form) => text.includes(form));
  // The configured build: CTest passes the settings it was configured with.
  const configured = read(dist);
  for (const name of ['VELMOR_SUPPORT_EMAIL', 'VELMOR_OPENCODE_SCHEMA_URL', 'VELMOR_DEFAULT_GATEWAY_URL']) {
    const value = process.env[name];
    assert.ok(value, `${name} is given`);
    assert.ok(quoted(configured, value), `${name} ${value} in the page script`);
  }
  // A build with other values carries those, and none of the defaults.
  const out = mkdtempSync(join(tmpdir(), 'velmor-page-build-'));
  try {
    const values = ['help@maker.invalid', 'https://schema.maker.invalid/config.json', 'https://service.maker.invalid'];
    execFileSync(process.execPath, [
      'scripts/build.mjs', '--out', out, '--version', '1.2.6',
      '--support-email', values[0], '--opencode-schema-url', values[1], '--default-gateway-url', values[2],
    ]);
    const text = read(out);
    for (const value of values) assert.ok(quoted(text, value), value);
    for (const value of ['support@velmor.invalid', 'https://opencode.ai/config.json', 'https://apigateway.velmor.invalid']) {
      assert.ok(!text.includes(value), `no ${value}`);
    }
    // A missing or malformed setting stops the build.
    for (const [option, value] of [['--support-email', 'no-at-sign'], ['--default-gateway-url', 'http://service.maker.invalid']]) {
      const args = ['scripts/build.mjs', '--out', out, '--version', '1.2.6', '--support-email', values[0], '--opencode-schema-url', values[1], '--default-gateway-url', values[2]];
      args[args.indexOf(option) + 1] = value;
      assert.throws(() => execFileSync(process.execPath, args, { stdio: 'pipe' }), new RegExp(`malformed ${option}`));
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

// The legal texts are build settings: the configured build carries the configured files, and a
// build given other files and another provider carries those.
test('the page script carries the legal texts and the service provider given to the build', async () => {
  const { execFileSync } = await import('node:child_process');
  const { mkdtempSync, rmSync, writeFileSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const script = (folder) => {
    const name = readdirSync(join(folder, 'assets')).find((n) => /^index-.*\.js$/.test(n));
    return readFileSync(join(folder, 'assets', name), 'utf8');
  };
  const configured = script(dist);
  for (const name of ['VELMOR_TERMS_FILE', 'VELMOR_PRIVACY_FILE']) {
    const file = process.env[name];
    assert.ok(file, `${name} is given`);
    const firstLine = readFileSync(file, 'utf8').split('\n')[0];
    assert.ok(configured.includes(firstLine), `${name}: ${firstLine}`);
  }
  const quoted = (text, value) => [`'${value}'`, `"${value}"`].some((form) => text.includes(form));
  assert.ok(quoted(configured, process.env.VELMOR_SERVICE_PROVIDER), 'the provider');

  const work = mkdtempSync(join(tmpdir(), 'velmor-page-legal-'));
  try {
    const terms = join(work, 'terms.md');
    const privacy = join(work, 'privacy.md');
    writeFileSync(terms, '# Maker Terms 2031\n\nBetween you and {{SERVICE_PROVIDER}}.\n');
    writeFileSync(privacy, '# Maker Privacy 2031\n\nWrite to {{SUPPORT_EMAIL}}.\n');
    const base = ['scripts/build.mjs', '--out', join(work, 'dist'), '--version', '1.2.6', '--support-email', 'help@maker.invalid',
      '--opencode-schema-url', 'https://opencode.ai/config.json', '--default-gateway-url', 'https://service.maker.invalid'];
    execFileSync(process.execPath, [...base, '--terms-file', terms, '--privacy-file', privacy, '--service-provider', 'Maker GmbH']);
    const text = script(join(work, 'dist'));
    for (const wanted of ['Maker Terms 2031', 'Maker Privacy 2031']) assert.ok(text.includes(wanted), wanted);
    assert.ok(quoted(text, 'Maker GmbH'), 'the provider');
    assert.ok(!text.includes('Velmorix Terms of Service'), 'not the default terms');

    // A file that cannot be read, an empty one, one that is not UTF-8, or a provider that is not one
    // line of plain text stops the build.
    writeFileSync(join(work, 'empty.md'), ' \n');
    writeFileSync(join(work, 'latin1.md'), Buffer.from([0x23, 0x20, 0xe9, 0x0a]));
    const refused = [
      [['--terms-file', join(work, 'missing.md')], /--terms-file .* cannot be read/],
      [['--privacy-file', join(work, 'empty.md')], /--privacy-file .* is empty/],
      [['--terms-file', join(work, 'latin1.md')], /--terms-file .* is not UTF-8 text/],
      [['--service-provider', 'Maker\nGmbH'], /malformed --service-provider/],
      [['--service-provider', '<b>Maker</b>'], /malformed --service-provider/],
      [['--service-provider', ''], /malformed --service-provider/],
    ];
    for (const [extra, message] of refused) {
      assert.throws(() => execFileSync(process.execPath, [...base, ...extra], { stdio: 'pipe' }), message, extra.join(' '));
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
