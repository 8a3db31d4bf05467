// The first-vault screen, shown while the signed-in account has no vault yet.

import { registerActions } from '../core/actions.js';
import { APP_VERSION, LOGO_128 } from '../core/build-info.js';
import { clientApi } from '../core/commands.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { connectionDetail, connectionHeadline } from '../format/connection.js';
import { escapeHtml } from '../format/escape.js';
import { isRecoveryPin } from '../format/recovery-pin.js';
import { enterPresses } from '../dialogs/modal-markup.js';
import { titleBarMarkup } from './shell.js';

// A background refresh renders this screen again; what the user typed so far, and the field they
// were typing in, are carried over to the new markup.
function typedValue(id) {
  const field = document.getElementById(id);
  return field instanceof HTMLInputElement ? field.value : '';
}

function restoreFocus(id, start, end) {
  queueMicrotask(() => {
    const field = document.getElementById(id);
    if (!(field instanceof HTMLInputElement)) return;
    field.focus();
    field.setSelectionRange(start, end);
  });
}

function pinField(status, pin) {
  if (state.registrationPin) return '';
  return `
          <div class="field">
            <label for="primary-vault-pin">${status.has_passcode ? 'Recovery PIN' : 'Choose a recovery PIN'}</label>
            <input id="primary-vault-pin" type="password" inputmode="numeric" placeholder="4-10 digits" autocomplete="off" value="${escapeHtml(pin)}">
            <p class="field-hint">Keep this PIN safe. It lets you reset your account password while preserving your memories.</p>
          </div>`;
}

export function renderFirstVault() {
  const status = state.status ?? {};
  const name = typedValue('primary-vault-name');
  const pin = typedValue('primary-vault-pin');
  const focused = document.activeElement;
  if (focused instanceof HTMLInputElement && ['primary-vault-name', 'primary-vault-pin'].includes(focused.id)) {
    restoreFocus(focused.id, focused.selectionStart, focused.selectionEnd);
  }
  return `${titleBarMarkup()}
    <main class="gate first-vault">
      <div class="gate-card">
        <div class="gate-top">
          <div class="gate-brand">
            <img class="gate-logo" src="${escapeHtml(LOGO_128)}" alt="" width="36" height="36" draggable="false">
            <span class="gate-wordmark">Velmorix</span>
            <span class="gate-version">v${escapeHtml(APP_VERSION)}</span>
          </div>
        </div>
        <div class="gate-hero">
          <div class="gate-kicker">First vault</div>
          <h1 class="gate-title">Set up your memory vault.</h1>
          <p class="gate-lede">Choose a name for your memories, then connect your favorite AI app. Your account protects access to your vault.</p>
        </div>
        <div class="form">
          <div class="field">
            <label for="primary-vault-name">Vault name</label>
            <input id="primary-vault-name" type="text" maxlength="80" placeholder="Name your vault" autocomplete="off" spellcheck="false" value="${escapeHtml(name)}">
          </div>
          ${pinField(status, pin)}
          <p class="note">No separate vault password to remember.</p>
        </div>
        <div class="gate-actions">
          <button type="button" class="btn btn-primary" id="btn-primary-vault-submit">Open my vault</button>
          <button type="button" class="btn" id="btn-check-gateway">Check again</button>
        </div>
        <section class="gate-dock" aria-label="Status">
          <div class="gate-dock-label">Status</div>
          <div class="gate-dock-body">
            <div class="gate-dock-headline" id="connection-headline">${escapeHtml(connectionHeadline(status, state.statusFailures))}</div>
            <p class="gate-dock-detail" id="connection-detail">${escapeHtml(connectionDetail(status, state.statusFailures))}</p>
          </div>
        </section>
        <footer class="gate-foot">
          <button type="button" class="btn-link" id="btn-signout">Sign out</button>
          <button type="button" class="btn-link" id="btn-report-bug">Report bug</button>
        </footer>
      </div>
    </main>`;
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
    showToast(error, 'error');
  } finally {
    button.disabled = false;
    button.textContent = 'Open my vault';
  }
}

export const firstVaultScreen = { markup: renderFirstVault };

registerActions([
  { event: 'click', selector: '#btn-primary-vault-submit', run: (element) => submitFirstVault(element) },
  enterPresses('#primary-vault-name, #primary-vault-pin', 'btn-primary-vault-submit'),
]);
