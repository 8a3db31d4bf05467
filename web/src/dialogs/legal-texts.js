// The legal texts as this build shows them: the terms' version, and the terms and the privacy
// policy as markup with the build's settings filled in. The terms dialog and the registration
// form both show them.

import { SERVICE_PROVIDER, SUPPORT_EMAIL } from '../core/build-constants.js';
import { legalHtml } from '../format/legal-html.js';
import privacyMarkdown from '../legal/privacy.md';
import termsMarkdown from '../legal/terms.md';

export const TERMS_VERSION = '2026-10-08';

// The documents name the support address and the provider of the build they are part of.
function withBuildSettings(markdown) {
  return markdown.replaceAll('{{SUPPORT_EMAIL}}', SUPPORT_EMAIL).replaceAll('{{SERVICE_PROVIDER}}', SERVICE_PROVIDER);
}

export const termsHtml = legalHtml(withBuildSettings(termsMarkdown));
export const privacyHtml = legalHtml(withBuildSettings(privacyMarkdown), { tables: true });

export function privacySection(summary = 'Privacy Policy') {
  return `<details class="legal-section">
        <summary>${summary}</summary>
        <div class="legal-text">${privacyHtml}</div>
      </details>`;
}
