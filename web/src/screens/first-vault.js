// The first-vault screen, shown while the signed-in account has no vault yet.

import { registerActions } from '../core/actions.js';
import { APP_VERSION, LOGO_128 } from '../core/brand.js';
import { clientApi } from '../core/commands.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { connectionDetail, connectionHeadline } from '../format/connection.js';
import { escapeHtml } from '../format/escape.js';
import { isRecoveryPin } from '../format/recovery-pin.js';
import { titleBarMarkup } from './shell.js';

function pinField(status) {
  if (state.registrationPin) return '';
  return `
    <div class="field">
      <label for="primary-vault-pin">${status.has_passcode ? 'Recovery PIN' : 'Choose a recovery PIN'}</label>
      <input class="input" id="primary-vault-pin" type="password" inputmode="numeric" placeholder="4-10 digits" autocomplete="off">
      <p class="field-hint">Keep this PIN safe. It lets you reset your account password while preserving your memories.</p>
    </div>`;
}

export function renderFirstVault() {
  const status = state.status ?? {};
  return `
    <div class="screen">
      ${titleBarMarkup()}
      <div class="screen-body">
        <section class="entry-card">
          <div class="brand">
            <img class="brand-logo" src="${escapeHtml(LOGO_128)}" alt="" width="36" height="36" draggable="false">
            <span class="brand-name">Velmorix</span>
            <span class="brand-version">v${escapeHtml(APP_VERSION)}</span>
          </div>
          <p class="kicker">First vault</p>
          <h1 class="entry-title">Set up your memory vault</h1>
          <p class="lede">Choose a name for your memories, then connect your favorite AI app. Your account protects access to your vault.</p>
          <div class="field">
            <label for="primary-vault-name">Vault name</label>
            <input class="input" id="primary-vault-name" type="text" maxlength="80" placeholder="Name your vault" autocomplete="off" spellcheck="false">
          </div>
          ${pinField(status)}
          <p class="note">No separate vault password to remember.</p>
          <div class="entry-actions">
            <button type="button" class="btn btn-primary" id="btn-primary-vault-submit">Open my vault</button>
            <button type="button" class="btn" id="btn-check-gateway">Check again</button>
          </div>
          <div class="dock" aria-label="Status">
            <span class="dock-label">Status</span>
            <strong class="dock-headline">${escapeHtml(connectionHeadline(status, state.statusFailures))}</strong>
            <p class="dock-detail">${escapeHtml(connectionDetail(status, state.statusFailures))}</p>
          </div>
          <div class="entry-foot">
            <button type="button" class="btn-link" id="btn-signout">Sign out</button>
            <button type="button" class="btn-link" id="btn-report-bug">Report bug</button>
          </div>
        </section>
      </div>
    </div>`;
}

async function submitFirstVault(button) {
  const pin = state.registrationPin || (document.getElementById('primary-vault-pin')?.value ?? '');
  const name = document.getElementById('primary-vault-name')?.value.trim() ?? '';
  if (!isRecoveryPin(pin)) {
    showToast('Enter a recovery PIN of 4-10 digits.', 'error');
    return;
  }
  if (!name) {
    showToast('Add a vault name and identifier.', 'error');
    return;
  }
  button.disabled = true;
  button.textContent = 'Opening...';
  try {
    state.status = await clientApi.clientSetupPrimaryVault(name, pin);
    state.registrationPin = '';
    // The next bridge poll confirms this.
    state.bridgeReady = true;
    state.bridgePhase = 'ready';
    state.bridgeError = '';
    state.view = 'home';
    render();
    showToast('Vault ready', 'success');
  } catch (error) {
    showToast(String(error), 'error');
  } finally {
    button.disabled = false;
    button.textContent = 'Open my vault';
  }
}

registerActions([{ event: 'click', selector: '#btn-primary-vault-submit', run: (element) => submitFirstVault(element) }]);
