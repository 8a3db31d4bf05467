// The sign-in gate: shown while signed out, with the connection state, the way into sign-in,
// registration and preview mode, and the state of a requested account deletion.

import { registerActions } from '../core/actions.js';
import { APP_VERSION, LOGO_128 } from '../core/build-info.js';
import { clientApi } from '../core/commands.js';
import { freshDemoStatus } from '../core/preview.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { keepCheckingConnection, refreshStatus, SESSION_ENDED_TEXT } from '../core/timers.js';
import { showToast } from '../core/toasts.js';
import { openSignIn } from '../dialogs/signin.js';
import { openTerms } from '../dialogs/legal.js';
import {
  connectionDetail,
  connectionHeadline,
  deletionProgressLine,
  gateDeletionSummary,
} from '../format/connection.js';
import { escapeHtml } from '../format/escape.js';
import { inContext } from '../format/friendly.js';
import { titleBarMarkup } from './shell.js';

function disabledUnless(condition) {
  return condition ? '' : ' disabled';
}

function deletionSection() {
  const deletion = state.deletionStatus;
  if (!deletion?.available) return '';
  return `<section class="gate-deletion" aria-label="Deletion request">
        <div class="gate-deletion-title">Deletion request</div>
        <p class="gate-deletion-summary" id="deletion-status-summary">${escapeHtml(gateDeletionSummary(deletion))}</p>
        <button type="button" class="btn-link" id="btn-check-deletion-status">Check deletion status</button>
      </section>`;
}

// Why the user is signed out, when the service ended the session: it stays until they sign in.
function sessionNotice() {
  if (!state.sessionEnded) return '';
  return `<p class="notice gate-session-notice" id="gate-session-notice" role="status">${escapeHtml(SESSION_ENDED_TEXT)}</p>`;
}

export function renderGate() {
  const status = state.status ?? {};
  const online = Boolean(status.server_ok);
  const pill = online
    ? '<span class="conn-pill ok"><span class="status-dot live"></span>Connected</span>'
    : '<span class="conn-pill"><span class="status-dot bad"></span>Connection issue</span>';
  const retry = online
    ? ''
    : '<button type="button" class="btn btn-small" id="btn-check-gateway">Retry</button>';
  return `${titleBarMarkup()}
    <main class="gate">
      <div class="gate-card">
        <div class="gate-top">
          <div class="gate-brand">
            <img class="gate-logo" src="${escapeHtml(LOGO_128)}" alt="" width="36" height="36" draggable="false">
            <span class="gate-wordmark">Velmorix</span>
            <span class="gate-version">v${escapeHtml(APP_VERSION)}</span>
          </div>
          <div class="gate-connection">
            ${pill}
            <button type="button" class="btn btn-small" id="btn-open-signin"${disabledUnless(online)}>Sign in</button>
          </div>
        </div>
        <div class="gate-hero">
          <div class="gate-kicker">Velmorix</div>
          <h1 class="gate-title">Long-term memory for your AI apps.</h1>
          <p class="gate-lede">Sign in once, then connect any supported app to a hosted memory vault. Velmor stays locked until your account is verified.</p>
          ${sessionNotice()}
          <div class="gate-actions">
            <button type="button" class="btn btn-primary" id="btn-open-register"${disabledUnless(online)}>Create account</button>
            <button type="button" class="btn" id="btn-preview-switchboard">Preview Switchboard</button>
          </div>
        </div>
        <section class="gate-dock" aria-label="Connection">
          <div class="gate-dock-label">Connection</div>
          <div class="gate-dock-body">
            <div class="gate-dock-headline" id="connection-headline">${escapeHtml(connectionHeadline(status, state.statusFailures))}</div>
            <p class="gate-dock-detail" id="connection-detail">${escapeHtml(connectionDetail(status, state.statusFailures))}</p>
          </div>
          ${retry}
        </section>
        ${deletionSection()}
        <footer class="gate-foot">
          <span>Velmorix consumer app</span>
          <button type="button" class="btn-link" id="btn-report-bug">Report bug</button>
        </footer>
      </div>
    </main>`;
}

function enterPreview() {
  state.preview = true;
  state.status = freshDemoStatus();
  state.bridgeReady = true;
  state.bridgePhase = 'ready';
  state.bridgeError = '';
  render();
  showToast('Entered Switchboard preview mode', 'info');
}

async function retryConnection(button) {
  button.disabled = true;
  try {
    await refreshStatus();
  } finally {
    button.disabled = false;
  }
}

async function checkDeletionStatus(button) {
  button.disabled = true;
  try {
    const deletion = await clientApi.clientDeletionStatus();
    state.deletionStatus = deletion;
    const line =
      state.openModal?.querySelector('#rights-progress') ?? document.getElementById('deletion-status-summary');
    if (line) line.textContent = deletionProgressLine(deletion);
  } catch (error) {
    showToast(inContext('Could not check deletion progress: ', error), 'error');
  } finally {
    button.disabled = false;
  }
}

// The screen as the render registers it: while it shows a connection issue, the status is asked
// for again on the failed-refresh schedule.
export const gateScreen = { markup: renderGate, shown: keepCheckingConnection };

registerActions([
  {
    event: 'click',
    selector: '#btn-open-signin',
    run: (button) => {
      if (!button.disabled) openSignIn('login');
    },
  },
  {
    event: 'click',
    selector: '#btn-open-register',
    run: (button) => {
      if (!button.disabled) openTerms({ accepting: true });
    },
  },
  { event: 'click', selector: '#btn-preview-switchboard', run: () => enterPreview() },
  { event: 'click', selector: '#btn-check-gateway', run: (button) => retryConnection(button) },
  { event: 'click', selector: '#btn-check-deletion-status', run: (button) => checkDeletionStatus(button) },
]);
