// The sign-in and registration dialog, with the live availability check of a new account's
// e-mail and user name and the remembered sign-in.

import { registerActions } from '../core/actions.js';
import { closeModal, openModal } from '../core/dialogs.js';
import { clientApi } from '../core/commands.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { applyBridgeReply, bridgeFailed } from '../core/timers.js';
import { showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';
import { errorText, inContext, plainFailureText, shownError } from '../format/friendly.js';
import { privacySection, TERMS_VERSION } from './legal-texts.js';
import { openPasswordReset } from './password-reset.js';
import { isRecoveryPin } from '../format/recovery-pin.js';

export const AVAILABILITY_DELAY_MS = 450;

const EMAIL_TAKEN = 'An account with that email already exists. Sign in or use a different email.';
const USERNAME_TAKEN = 'That username is already taken. Choose another.';
const FIELD_IDS = ['auth-email', 'auth-username', 'auth-passphrase', 'auth-confirm', 'auth-pin'];

// Length in Unicode code points, so a character outside the Basic Multilingual Plane counts once.
export function codePointLength(text) {
  return [...text].length;
}

function field({ id, label, type = 'text', value = '', extra = '', below = '' }) {
  return `<div class="field">
          <label for="${id}">${label}</label>
          <input id="${id}" type="${type}" value="${escapeHtml(value)}" aria-describedby="${id}-error"${extra}>
          ${below}
          <div class="field-error" id="${id}-error" role="alert"></div>
        </div>`;
}

function rememberedCard(status) {
  if (!status?.can_sign_in_remembered) return '';
  return `<button type="button" class="remembered-card" id="btn-remembered-login">
          <span class="remembered-label">Continue as</span>
          <span class="remembered-email">${escapeHtml(status.remembered_email || 'remembered account')}</span>
        </button>
        <div class="divider"><span>or sign in manually</span></div>`;
}

function dialogMarkup(mode) {
  const status = state.status ?? {};
  const login = mode === 'login';
  const fields = login
    ? [
        rememberedCard(status),
        field({ id: 'auth-email', label: 'Username or email', value: status.remembered_email || '', extra: ' autocomplete="username"' }),
        field({
          id: 'auth-passphrase',
          label: 'Password',
          type: 'password',
          extra: ' autocomplete="current-password"',
          below: '<button type="button" class="btn-link field-link" id="btn-auth-forgot">Forgot password? Reset with your PIN</button>',
        }),
      ]
    : [
        field({ id: 'auth-email', label: 'Email', type: 'email', extra: ' autocomplete="email"' }),
        field({ id: 'auth-username', label: 'Username', extra: ' maxlength="80" placeholder="Choose your username" autocomplete="username"' }),
        field({ id: 'auth-passphrase', label: 'Create password', type: 'password', extra: ' autocomplete="new-password"' }),
        field({ id: 'auth-confirm', label: 'Confirm password', type: 'password', extra: ' autocomplete="new-password"' }),
        field({
          id: 'auth-pin',
          label: 'Recovery PIN',
          type: 'password',
          extra: ' inputmode="numeric" placeholder="4-10 digits" autocomplete="off"',
          below: '<p class="field-hint">Keep this PIN safe. It helps you recover your account and confirm vault changes.</p>',
        }),
      ];
  const startup = login
    ? ''
    : `<label class="check-row"><input type="checkbox" id="signup-startup"><span>Start Velmorix in the background when I sign in to this computer (optional)</span></label>`;
  return `<div class="modal-header">
        <div>
          <h2 class="modal-title">${login ? 'Sign in' : 'Create account'}</h2>
          <p class="modal-subtitle">${login ? 'App access stays locked until Velmor verifies your account.' : 'Create your Velmor account after accepting the terms.'}</p>
        </div>
        <button type="button" class="btn btn-ghost btn-small modal-close" id="btn-close-modal" aria-label="Close">&#x2715;</button>
      </div>
      <form class="modal-body auth-form" data-auth-mode="${mode}" novalidate>
        ${fields.join('\n')}
        <label class="check-row"><input type="checkbox" id="auth-remember" checked><span>${login ? 'Remember account on this device.' : 'Remember account on this device after signup.'}</span></label>
        ${startup}
        ${privacySection()}
      </form>
      <div class="modal-footer">
        <button type="button" class="btn" id="btn-close-modal-2">Cancel</button>
        <button type="button" class="btn btn-primary" id="btn-auth-submit">${login ? 'Sign in' : 'Create account'}</button>
      </div>`;
}

function input(overlay, id) {
  return overlay.querySelector(`#${id}`);
}

function setFieldError(overlay, id, text) {
  const line = input(overlay, `${id}-error`);
  if (line) line.textContent = text;
  input(overlay, id)?.setAttribute('aria-invalid', text ? 'true' : 'false');
}

// The registration form's availability check: the latest input wins, and an answer for values
// that have changed since is dropped.
function installAvailabilityCheck(overlay) {
  let generation = 0;
  let timer = null;
  const email = input(overlay, 'auth-email');
  const username = input(overlay, 'auth-username');
  const cancel = () => {
    generation += 1;
    clearTimeout(timer);
    timer = null;
  };
  const check = async (mine) => {
    const asked = { email: email.value.trim(), username: username.value.trim() };
    if (!asked.email || !asked.username || !email.checkValidity()) return;
    let answer;
    try {
      answer = await clientApi.clientRegistrationAvailability(asked.email, asked.username);
    } catch {
      return;
    }
    const changed = email.value.trim() !== asked.email || username.value.trim() !== asked.username;
    if (mine !== generation || state.openModal !== overlay || changed) return;
    setFieldError(overlay, 'auth-email', answer?.email_available === false ? EMAIL_TAKEN : '');
    setFieldError(overlay, 'auth-username', answer?.username_available === false ? USERNAME_TAKEN : '');
  };
  const onInput = () => {
    cancel();
    setFieldError(overlay, 'auth-email', '');
    setFieldError(overlay, 'auth-username', '');
    const mine = generation;
    timer = setTimeout(() => check(mine), AVAILABILITY_DELAY_MS);
  };
  email.addEventListener('input', onInput);
  username.addEventListener('input', onInput);
  state.cancelAvailabilityCheck = cancel;
  state.modalCleanup = () => {
    cancel();
    if (state.cancelAvailabilityCheck === cancel) state.cancelAvailabilityCheck = null;
  };
}

export function openSignIn(mode) {
  state.registrationPin = '';
  const overlay = openModal(dialogMarkup(mode));
  if (overlay && mode === 'register') installAvailabilityCheck(overlay);
}

// After a sign-in: the bridge follows an account that can use it at once.
async function followBridge(status) {
  if (!status?.primary_vault_setup_required && status?.passphrase_saved) {
    try {
      applyBridgeReply(await clientApi.clientBridgeRestart());
    } catch (error) {
      bridgeFailed(error);
    }
  } else {
    state.bridgeReady = false;
    state.bridgePhase = 'signed_out';
    state.bridgeError = '';
  }
}

function validate(overlay, register, values) {
  const { email, passphrase, confirm, username, pin } = values;
  if (!email) return ['auth-email', 'Enter your email or username.'];
  if (!passphrase || (register && codePointLength(passphrase) < 8)) {
    return ['auth-passphrase', register ? 'Use a password with at least 8 characters.' : 'Enter your password.'];
  }
  if (!register) return null;
  if (!input(overlay, 'auth-email').checkValidity()) return ['auth-email', 'Enter a valid email address.'];
  if (!username) return ['auth-username', 'Choose a username.'];
  if (!isRecoveryPin(pin)) return ['auth-pin', 'Choose a recovery PIN with 4-10 digits.'];
  if (passphrase !== confirm) return ['auth-confirm', 'Passwords do not match.'];
  if (!state.termsAccepted) return ['toast', 'Accept the Terms before creating an account.'];
  return null;
}

function isTakenText(lower, what) {
  return lower.includes(what) && ['already', 'taken', 'in use'].some((word) => lower.includes(word));
}

// A sign-in or registration that the service refused for what was typed: the native side gives
// the service's reason ("Invalid email or password ...") or its own line that the email or
// password is not right. Those name the password or the credentials; the texts of a sign-in
// that went through and then failed ("Credentials were accepted, but ...") do not count.
export function isCredentialRefusal(lower) {
  if (lower.startsWith('credentials were accepted')) return false;
  return ['password', 'credentials', 'not right'].some((word) => lower.includes(word));
}

async function submit(button) {
  const overlay = state.openModal;
  if (!overlay || button.disabled) return;
  const form = overlay.querySelector('.auth-form');
  const register = form?.dataset.authMode === 'register';
  if (register) state.cancelAvailabilityCheck?.();
  const values = {
    email: input(overlay, 'auth-email').value.trim(),
    passphrase: input(overlay, 'auth-passphrase').value,
    remember: input(overlay, 'auth-remember').checked,
    confirm: input(overlay, 'auth-confirm')?.value ?? '',
    username: input(overlay, 'auth-username')?.value.trim() ?? '',
    pin: input(overlay, 'auth-pin')?.value ?? '',
  };
  for (const id of FIELD_IDS) if (input(overlay, id)) setFieldError(overlay, id, '');
  const failure = validate(overlay, register, values);
  if (failure) {
    const [where, text] = failure;
    if (where === 'toast') {
      showToast(text, 'error');
    } else {
      setFieldError(overlay, where, text);
      input(overlay, where).focus();
    }
    return;
  }
  const label = button.textContent;
  button.disabled = true;
  button.textContent = register ? 'Creating...' : 'Signing in...';
  try {
    let status;
    if (register) {
      const acceptance = {
        terms_version: TERMS_VERSION,
        terms_accepted: state.termsAccepted,
        adult_attested: state.termsAccepted,
      };
      status = await clientApi.clientRegister(values.email, values.passphrase, values.remember, values.username, acceptance, values.pin);
      state.registrationPin = values.pin;
      if (input(overlay, 'signup-startup')?.checked) {
        try {
          await clientApi.clientSetStartup(true);
        } catch (error) {
          showToast(inContext('Account created, but startup could not be enabled: ', error), 'error');
        }
      }
    } else {
      status = await clientApi.clientLogin(values.email, values.passphrase, values.remember);
    }
    state.status = status;
    await followBridge(status);
    state.view = 'home';
    closeModal();
    state.termsAccepted = false;
    if (status?.queued) state.admissionPassphrase = values.passphrase;
    render();
    if (status?.queued) {
      showToast(`Server is at capacity: you are #${status.queue_position} in line.`, 'success');
    } else {
      showToast(register ? 'Account created' : 'Signed in', 'success');
    }
  } catch (error) {
    // The words of the failure, without the service's code behind them.
    const lower = plainFailureText(errorText(error)).toLowerCase();
    if (register && isTakenText(lower, 'username')) {
      setFieldError(overlay, 'auth-username', USERNAME_TAKEN);
    } else if (register && isTakenText(lower, 'email')) {
      setFieldError(overlay, 'auth-email', EMAIL_TAKEN);
    } else if (isCredentialRefusal(lower)) {
      setFieldError(overlay, 'auth-passphrase', shownError(error));
      input(overlay, 'auth-passphrase').focus();
    } else {
      showToast(error, 'error');
    }
  } finally {
    button.disabled = false;
    button.textContent = label;
  }
}

async function signInRemembered(card) {
  if (card.disabled) return;
  card.disabled = true;
  card.textContent = 'Signing in...';
  try {
    const status = await clientApi.clientLoginRemembered();
    state.status = status;
    await followBridge(status);
    state.view = 'home';
    closeModal();
    render();
    showToast(status?.queued ? `Your vault is paused: you are #${status.queue_position} in line.` : 'Signed in', 'success');
  } catch (error) {
    showToast(error, 'error');
  } finally {
    card.disabled = false;
    card.innerHTML = '<span class="remembered-label">Continue as</span><span class="remembered-email">remembered account</span>';
  }
}

registerActions([
  { event: 'click', selector: '#btn-auth-submit', run: (button) => submit(button) },
  { event: 'click', selector: '#btn-remembered-login', run: (card) => signInRemembered(card) },
  { event: 'click', selector: '#btn-auth-forgot', run: () => openPasswordReset() },
  {
    event: 'keydown',
    selector: '#auth-passphrase, #auth-confirm',
    run: (_field, event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      const button = state.openModal?.querySelector('#btn-auth-submit');
      if (button) submit(button);
    },
  },
]);
