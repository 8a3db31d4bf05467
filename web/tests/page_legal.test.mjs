// The legal documents' sanitiser (marked, then DOMPurify with the two tag lists and only `href`
// and `title`), bundled from the page's own module and run in the real browser.

import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { build } from 'esbuild';
import { openPage, usePageServer } from './support/browser.mjs';

const shared = usePageServer();

async function sanitiserScript() {
  const result = await build({
    entryPoints: [fileURLToPath(new URL('../src/format/legal-html.js', import.meta.url))],
    bundle: true,
    format: 'iife',
    globalName: 'legal',
    write: false,
    logLevel: 'silent',
  });
  return result.outputFiles[0].text;
}

const HOSTILE = `# Terms

[click](javascript:alert(1)) and [mail](mailto:support@velmorix.invalid "Support") and [site](https://velmorix.invalid/terms)

<img src=x onerror="window.__ran = 1"> <script>window.__ran = 2</script>
<p style="color:red" class="x" id="y" onclick="window.__ran = 3">styled</p>
<p data-nav="settings" aria-label="Open settings" role="button" name="n">Settings</p>

[in place](#top "Top") <a href="#top" data-vault-detail="vault-1" aria-hidden="true" target="_blank" rel="x">vault</a>
<iframe src="https://velmorix.invalid"></iframe>

| a | b |
|---|---|
| 1 | 2 |

> quoted \`code\`
`;

test('the legal sanitiser keeps its tag lists, only href and title (no data-* or aria-*), and no script URL', async () => {
  const page = await shared.browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  try {
    await page.addScriptTag({ content: await sanitiserScript() });
    const outcome = await page.evaluate((markdown) => {
      const probe = (html) => {
        const box = document.createElement('div');
        box.innerHTML = html;
        return {
          tags: [...new Set([...box.querySelectorAll('*')].map((element) => element.localName))].sort(),
          attributes: [...new Set([...box.querySelectorAll('*')].flatMap((element) => element.getAttributeNames()))].sort(),
          links: [...box.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href')]),
        };
      };
      return {
        terms: probe(window.legal.legalHtml(markdown)),
        privacy: probe(window.legal.legalHtml(markdown, { tables: true })),
        ran: window.__ran,
      };
    }, HOSTILE);
    assert.deepEqual(outcome.terms.tags, ['a', 'blockquote', 'code', 'h1', 'p']);
    assert.deepEqual(outcome.privacy.tags, ['a', 'blockquote', 'code', 'h1', 'p', 'table', 'tbody', 'td', 'th', 'thead', 'tr']);
    for (const form of [outcome.terms, outcome.privacy]) {
      assert.deepEqual(form.attributes, ['href', 'title']);
      assert.deepEqual(form.links, [
        ['click', null],
        ['mail', 'mailto:support@velmorix.invalid'],
        ['site', 'https://velmorix.invalid/terms'],
        ['in place', '#top'],
        ['vault', '#top'],
      ]);
    }
    assert.equal(outcome.ran, undefined);
    assert.deepEqual(pageErrors, []);
  } finally {
    await page.close();
  }
});

// The build's support address (web/CMakeLists.txt and app/ give the same setting) and who
// provides the service.
const SUPPORT = process.env.VELMOR_SUPPORT_EMAIL ?? 'support@velmor.invalid';
const PROVIDER = process.env.VELMOR_SERVICE_PROVIDER ?? 'the Velmorix project';

test("the terms and the privacy policy name the build's support address and provider, and are no placeholder", async () => {
  const opened = await openPage(shared, { waitFor: '.gate' });
  try {
    const { page } = opened;
    await page.click('#btn-open-register');
    await page.waitForSelector('.legal-text');
    const texts = await page.$$eval('.modal .legal-text', (boxes) => boxes.map((box) => box.textContent));
    assert.equal(texts.length, 2);
    for (const text of texts) {
      assert.ok(text.includes(SUPPORT), text);
      assert.ok(text.includes(PROVIDER), text);
      assert.equal(/velmorix\.invalid|\{\{|placeholder/i.test(text), false, text);
    }
  } finally {
    await opened.close();
  }
});
