// The legal documents' sanitiser (marked, then DOMPurify with the two tag lists and only `href`
// and `title`), bundled from the page's own module and run in the real browser.

import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { build } from 'esbuild';
import { usePageServer } from './support/browser.mjs';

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
<iframe src="https://velmorix.invalid"></iframe>

| a | b |
|---|---|
| 1 | 2 |

> quoted \`code\`
`;

test('the legal sanitiser keeps its tag lists, only href and title, and no script URL', async () => {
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
      ]);
    }
    assert.equal(outcome.ran, undefined);
    assert.deepEqual(pageErrors, []);
  } finally {
    await page.close();
  }
});
