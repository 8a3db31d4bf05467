// The legal documents as HTML: Markdown rendered synchronously, then sanitised to a few tags and
// the attributes `href` and `title`, with no `data-*` or `aria-*` attribute either (the page's
// controls answer to `data-*`).

import DOMPurify from 'dompurify';
import { marked } from 'marked';

const TEXT_TAGS = ['h1', 'h2', 'h3', 'h4', 'p', 'strong', 'em', 'ul', 'ol', 'li', 'a', 'hr', 'br', 'blockquote', 'code'];
const TABLE_TAGS = ['table', 'thead', 'tbody', 'tr', 'th', 'td'];

export function legalHtml(markdown, { tables = false } = {}) {
  const html = marked.parse(String(markdown), { async: false });
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS: tables ? [...TEXT_TAGS, ...TABLE_TAGS] : TEXT_TAGS,
    ALLOWED_ATTR: ['href', 'title'],
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  });
}
