// Toasts: short notes at the foot of the window. An error toast shows the page's own texts as
// written and a native command's failure (`CommandFailure`) through the friendly table. A failure
// of the program or the service keeps its raw text for bug reports and offers "Report bug"; the
// page's own check of what the user typed (a plain text) does neither.

import { escapeHtml } from '../format/escape.js';
import { errorText, inContext, isReportable, shownError } from '../format/friendly.js';
import { state } from './state.js';

const LIFETIME_MS = { error: 7200, other: 3200 };

// The toasts sit in the open dialog while there is one: the rest of the page is inert then, and
// the dialog covers it. There they take their own room below the dialog's box, which gives way
// to them, so that they never lie over its controls.
function container() {
  let box = document.querySelector('.toast-container');
  if (!box) {
    box = document.createElement('div');
    box.className = 'toast-container';
  }
  const host = state.openModal ?? document.body;
  if (box.parentElement !== host) host.appendChild(box);
  return box;
}

// Puts the toasts back on the page itself before a dialog goes.
export function releaseToasts(dialog) {
  const box = dialog?.querySelector('.toast-container');
  if (box) document.body.appendChild(box);
}

export function showToast(text, kind = 'info') {
  const toast = document.createElement('div');
  toast.className = `toast ${kind}`;
  if (kind === 'error') {
    const reportable = isReportable(text);
    if (reportable) state.lastError = errorText(text);
    toast.setAttribute('role', 'alert');
    const report = reportable
      ? '<button type="button" class="btn btn-small btn-ghost btn-toast-report">Report bug</button>'
      : '';
    toast.innerHTML = `<span class="toast-text">${escapeHtml(shownError(text))}</span>${report}`;
  } else {
    toast.setAttribute('role', 'status');
    toast.textContent = String(text);
  }
  container().appendChild(toast);
  setTimeout(() => toast.remove(), kind === 'error' ? LIFETIME_MS.error : LIFETIME_MS.other);
  return toast;
}

export async function copyText(text, label) {
  try {
    await navigator.clipboard.writeText(text);
    showToast(`${label} copied`, 'success');
  } catch (error) {
    showToast(inContext('Copy failed: ', error), 'error');
  }
}
