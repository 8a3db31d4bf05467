// Toasts: short notes at the foot of the window. An error toast keeps the raw text for bug
// reports and shows its friendly text with a "Report bug" button.

import { escapeHtml } from '../format/escape.js';
import { errorText, friendlyError } from '../format/friendly.js';
import { state } from './state.js';

export { friendlyError } from '../format/friendly.js';

const LIFETIME_MS = { error: 7200, other: 3200 };

function container() {
  let box = document.querySelector('.toast-container');
  if (!box) {
    box = document.createElement('div');
    box.className = 'toast-container';
    document.body.appendChild(box);
  }
  return box;
}

export function showToast(text, kind = 'info') {
  const toast = document.createElement('div');
  toast.className = `toast ${kind}`;
  if (kind === 'error') {
    const raw = errorText(text);
    state.lastError = raw;
    toast.setAttribute('role', 'alert');
    toast.innerHTML = `<span class="toast-text">${escapeHtml(friendlyError(raw))}</span>
      <button type="button" class="btn btn-small btn-ghost btn-toast-report">Report bug</button>`;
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
    showToast(`Copy failed: ${errorText(error)}`, 'error');
  }
}
