// The inbox drawer of the shell: the service's messages grouped by thread, with "Mark read" and
// "Delete", opened and closed from the rail's Inbox item, its close button and Escape.

import { registerActions, setInboxCloser } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { messageHooks, pollMessages, refreshStatus } from '../core/timers.js';
import { showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';

// The drawer slides in; its close button takes the focus once it is in view.
const FOCUS_DELAY_MS = 120;
const GENERAL = 'general';

let drawnMarkup = '';

// The messages grouped by thread, groups in the order of their first message. A message without
// a thread belongs to the general group.
export function groupMessages(messages) {
  const groups = new Map();
  for (const message of messages) {
    const key = message?.thread_id ? String(message.thread_id) : GENERAL;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(message);
  }
  return [...groups].map(([key, list]) => ({
    key,
    heading: key === GENERAL ? 'General' : `Thread ${key.slice(0, 8)}`,
    messages: list,
  }));
}

function timeText(createdAt) {
  if (!createdAt) return 'Now';
  const date = new Date(createdAt);
  return Number.isNaN(date.getTime()) ? String(createdAt) : date.toLocaleString();
}

function badges(message) {
  const list = [];
  if (message.require_ack) list.push('<span class="badge warn">Ack required</span>');
  if (message.acked) list.push('<span class="badge ok">Acknowledged</span>');
  if (message.severity && message.severity !== 'info') {
    const kind = message.severity === 'urgent' ? ' bad' : message.severity === 'warning' ? ' warn' : '';
    list.push(`<span class="badge${kind}">${escapeHtml(message.severity)}</span>`);
  }
  return list.join('');
}

function messageRow(message) {
  const id = escapeHtml(message.id);
  const actions = [];
  if (!message.read) {
    actions.push(`<button type="button" class="btn btn-small" data-message-read="${id}">Mark read</button>`);
  }
  if (message.acked || !message.require_ack) {
    actions.push(`<button type="button" class="btn btn-small btn-danger" data-message-delete="${id}">Delete</button>`);
  }
  return `
    <li class="message-row${message.read ? '' : ' unread'}" data-message-id="${id}">
      <div class="message-meta">
        <span class="message-sender">${message.sender === 'admin' ? 'Velmor' : 'You'}</span>
        <span class="message-time">${escapeHtml(timeText(message.created_at))}</span>
        <span class="message-badges">${badges(message)}</span>
      </div>
      <div class="message-title">${escapeHtml(message.title)}</div>
      <div class="message-body">${escapeHtml(message.body)}</div>
      ${actions.length ? `<div class="message-actions">${actions.join('')}</div>` : ''}
    </li>`;
}

function messageListMarkup(messages) {
  if (messages.length === 0) return '<p class="inbox-empty">No messages yet.</p>';
  return groupMessages(messages)
    .map(
      (group) => `
      <section class="message-group" data-thread="${escapeHtml(group.key)}">
        <h3 class="message-group-title">${escapeHtml(group.heading)}</h3>
        <ul class="message-list">${group.messages.map(messageRow).join('')}</ul>
      </section>`,
    )
    .join('');
}

function drawerMarkup() {
  const messages = Array.isArray(state.status?.messages) ? state.status.messages : [];
  return `
    <div class="drawer-head">
      <h2 class="drawer-title">Inbox</h2>
      <button type="button" class="btn btn-ghost btn-small" id="btn-drawer-close" aria-label="Close inbox" title="Close inbox">&#x2715;</button>
    </div>
    <div class="drawer-body">
      ${state.inboxError ? `<div class="notice inbox-error" role="status">${escapeHtml(state.inboxError)}</div>` : ''}
      ${messageListMarkup(messages)}
    </div>`;
}

// The rail item and the drawer's class follow `inboxOpen`.
export function syncInboxMarks() {
  const item = document.getElementById('btn-open-messages');
  if (item) {
    item.setAttribute('aria-expanded', String(state.inboxOpen));
    item.classList.toggle('active', state.inboxOpen);
  }
  const drawer = document.getElementById('drawer');
  if (drawer) {
    drawer.classList.toggle('open', state.inboxOpen);
    // A closed drawer is out of view: keep the keyboard and assistive tools out of it too.
    drawer.inert = !state.inboxOpen;
  }
}

// Redraws the drawer's content (left alone when nothing changed, so the focus and the scroll
// position stay) and its open state.
export function renderDrawer() {
  const drawer = document.getElementById('drawer');
  if (!drawer) return;
  const markup = drawerMarkup();
  if (markup !== drawnMarkup || drawer.childElementCount === 0) {
    drawer.innerHTML = markup;
    drawnMarkup = markup;
  }
  syncInboxMarks();
}

function openInbox() {
  state.inboxOpen = true;
  render();
  pollMessages();
  setTimeout(() => {
    if (state.inboxOpen) document.getElementById('btn-drawer-close')?.focus();
  }, FOCUS_DELAY_MS);
}

export function closeInbox() {
  const drawer = document.getElementById('drawer');
  const focusInside = drawer?.contains(document.activeElement);
  state.inboxOpen = false;
  syncInboxMarks();
  if (focusInside) document.getElementById('btn-open-messages')?.focus();
}

function toggleInbox() {
  if (state.inboxOpen) {
    closeInbox();
    document.getElementById('btn-open-messages')?.focus();
  } else {
    openInbox();
  }
}

async function actOnMessage(button, action) {
  button.disabled = true;
  try {
    await action();
    await refreshStatus();
  } catch (error) {
    showToast(error, 'error');
  } finally {
    if (button.isConnected) button.disabled = false;
  }
}

// The core's timers are still being loaded while the screens load (they import the screens
// through the renderer), so the poll's hook is filled in once every module has run.
queueMicrotask(() => {
  messageHooks.redrawDrawer = renderDrawer;
});
setInboxCloser(closeInbox);

registerActions([
  { event: 'click', selector: '#btn-open-messages', run: toggleInbox },
  { event: 'click', selector: '#btn-drawer-close', run: closeInbox },
  {
    event: 'click',
    selector: '[data-message-read]',
    run: (button) => actOnMessage(button, () => clientApi.clientMarkMessageRead(button.dataset.messageRead)),
  },
  {
    event: 'click',
    selector: '[data-message-delete]',
    run: (button) => actOnMessage(button, () => clientApi.clientDeleteMessage(button.dataset.messageDelete)),
  },
]);
