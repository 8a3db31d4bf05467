// The terms dialog (accepting and reading forms) and the privacy dialog.

import { registerActions } from '../core/actions.js';
import { openModal } from '../core/dialogs.js';
import { state } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { privacyHtml, privacySection, TERMS_VERSION, termsHtml } from './legal-texts.js';
import { openSignIn } from './signin.js';

function header(title, subtitle = '') {
  return `<div class="modal-header">
        <div>
          <h2 class="modal-title">${title}</h2>
          ${subtitle ? `<p class="modal-subtitle">${subtitle}</p>` : ''}
        </div>
        <button type="button" class="btn btn-ghost btn-small modal-close" id="btn-close-modal" aria-label="Close">&#x2715;</button>
      </div>`;
}

export function openTerms({ accepting }) {
  if (accepting) state.termsAccepted = false;
  const acceptance = accepting
    ? `<label class="check-row legal-accept">
          <input type="checkbox" id="legal-accept">
          <span>I confirm that I am at least 18, have reached the legal age of adulthood where I live, and can enter this agreement. I accept the Terms of Service and EULA (version ${TERMS_VERSION}).</span>
        </label>`
    : '';
  const footer = accepting
    ? `<button type="button" class="btn" id="btn-close-modal-2">Cancel</button>
        <button type="button" class="btn btn-primary" id="btn-legal-continue">Continue</button>`
    : '<button type="button" class="btn" id="btn-close-modal-2">Close</button>';
  openModal(`${header('Terms of Service and EULA', accepting ? 'Accept the terms to create your Velmor account. Acceptance is required before an account is created.' : '')}
      <div class="modal-body">
        <div class="legal-text">${termsHtml}</div>
        ${privacySection('Privacy Policy: how Velmor handles your information')}
        ${acceptance}
      </div>
      <div class="modal-footer">${footer}</div>`);
}

export function openPrivacy() {
  openModal(`${header('Privacy Policy')}
      <div class="modal-body"><div class="legal-text">${privacyHtml}</div></div>
      <div class="modal-footer"><button type="button" class="btn" id="btn-close-modal-2">Close</button></div>`);
}

function continueToRegistration() {
  const box = state.openModal?.querySelector('#legal-accept');
  if (!box?.checked) {
    showToast('Accept the Terms to continue.', 'error');
    return;
  }
  state.termsAccepted = true;
  openSignIn('register');
}

registerActions([{ event: 'click', selector: '#btn-legal-continue', run: () => continueToRegistration() }]);
