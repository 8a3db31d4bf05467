// The admission queue: shown while the service holds the account in line, with a poll that lets
// the account in as soon as a slot opens.

import { clientApi } from '../core/commands.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { escapeHtml } from '../format/escape.js';
import { titleBarMarkup } from './shell.js';

export const ADMISSION_POLL_MS = 5000;

export function renderQueue() {
  const status = state.status ?? {};
  const cap = Number(status.queue_cap) < 0 ? 'unlimited' : String(status.queue_cap ?? '');
  return `${titleBarMarkup()}
    <main class="queue">
      <div class="queue-card">
        <div class="queue-kicker">Your vault is paused</div>
        <div class="queue-position"><span class="queue-number">#${escapeHtml(status.queue_position ?? '')}</span> <span class="queue-in-line">in line</span></div>
        <h1 class="queue-title">Velmor is at its current concurrency limit.</h1>
        <p class="queue-line">${escapeHtml(status.queue_active ?? '')} active, cap ${escapeHtml(cap)}. You are let in automatically as soon as a slot opens. No need to do anything.</p>
        <div class="queue-checking"><span class="spinner" aria-hidden="true"></span><span>Checking again every few seconds.</span></div>
        <div class="queue-actions"><button type="button" class="btn" id="btn-signout">Sign out</button></div>
      </div>
    </main>`;
}

async function checkAdmission() {
  try {
    const status = await clientApi.clientCheckAdmission(state.admissionPassphrase || null);
    state.status = status;
    if (!status?.queued) state.admissionPassphrase = '';
    render();
  } catch {
    // The next tick asks again.
  }
}

export function startAdmissionPoll() {
  if (state.admissionTimer !== null) return;
  state.admissionTimer = setInterval(checkAdmission, ADMISSION_POLL_MS);
}

// Off the queue screen the account is no longer queued: the typed password is not kept either.
export function stopAdmissionPoll() {
  state.admissionPassphrase = '';
  if (state.admissionTimer === null) return;
  clearInterval(state.admissionTimer);
  state.admissionTimer = null;
}

// The screen as the render registers it: the admission poll runs while it shows.
export const queueScreen = { markup: renderQueue, shown: startAdmissionPoll, hidden: stopAdmissionPoll };
