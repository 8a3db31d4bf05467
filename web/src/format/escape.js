// Text placed into markup. Every attribute in the page's markup is double-quoted; the apostrophe
// is replaced too, so a text can never close a quoted attribute of either kind.

const REFERENCES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (ch) => REFERENCES[ch]);
}
