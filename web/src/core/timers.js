// The page's background calls: the status refresh with its retry, the quiet bridge restart, the
// bridge-status poll, the presence heartbeat, the timing half of the message poll, and the timers
// and native events that drive them. Their failures change status texts and retry; apart from the
// "Bridge issue" toast they never show a toast.

import { listen } from '../event.js';
import { PageFailure, errorText } from '../format/friendly.js';
import { backoffDelay, retryAfterSeconds } from './backoff.js';
import { clientApi } from './commands.js';
import { render } from './render.js';
import { isDialogOpen, isSignedIn, state } from './state.js';
import { showToast } from './toasts.js';

export const STATUS_REFRESH_MS = 60000;
export const STATUS_REFRESH_ALWAYS_MS = 600000;
export const BRIDGE_POLL_MS = 15000;
const STATUS_RETRY_BASE_MS = 2000;
const STATUS_RETRY_CAP_MS = 60000;
const HEARTBEAT_BASE_MS = 30000;
const MESSAGE_POLL_BASE_MS = 15000;

// What the message poll hands on; the inbox and pop-up screens fill these in.
export const messageHooks = {
  redrawDrawer: () => {},
  offerPopup: () => {},
};

let lastGateway = '';

export function signedOutPlaceholder(gatewayUrl, error) {
  return {
    logged_in: false,
    gateway_url: gatewayUrl || '',
    email: '',
    username: '',
    remembered_email: '',
    can_sign_in_remembered: false,
    vault_id: '',
    vault_limit: 0,
    vault_count: 0,
    can_rename_vault: false,
    can_delete_vault: false,
    vault_management_password: false,
    read_only: false,
    deletion_effective_at: null,
    has_passcode: false,
    primary_vault_setup_required: false,
    queued: false,
    queue_position: 0,
    queue_active: 0,
    queue_cap: -1,
    passphrase_saved: false,
    security_id: '',
    server_ok: false,
    server_error: error,
    mcp_binary_ready: false,
    mcp_binary_error: 'The installed local bridge could not be verified while Velmorix is offline.',
    mcp_binary_path: '',
    mcp_route_ids: {},
    vaults: [],
    messages: [],
    open_vault_ids: [],
    max_open_vaults: 4,
    app_routes: [],
    update_available: false,
    update_required: false,
    update_is_rollback: false,
    update_error: '',
    latest_version: '',
    release_notes: '',
  };
}

// The text shown when a refresh finds that the service no longer accepts the session.
export const SESSION_ENDED_TEXT = 'Your session ended. Sign in again to continue.';

// A signed-out status whose stored sign-in the service refused: the native side keeps a session
// it did not refuse signed in (an outage), so a signed-out status that still names the account
// state's failure is a refused one.
export function storedSignInRefused(status) {
  return Boolean(status && !status.logged_in && /^account state could not be verified:/i.test(status.server_error ?? ''));
}

function sameSession(previous, next) {
  return Boolean(previous?.logged_in && next?.logged_in && previous.security_id && previous.security_id === next.security_id);
}

// What a refreshed status keeps of the one it replaces, for the same session:
// - while the service cannot be used (the native side keeps a session it did not refuse signed
//   in), the last known vaults, routes and settings stay, with the connection issue;
// - a refresh knows nothing of the admission queue: a queued account stays queued until an
//   admission check lets it in.
export function carryOver(previous, next) {
  if (!sameSession(previous, next)) return next;
  let kept = next;
  if (!next.server_ok) kept = { ...previous, server_ok: false, server_error: next.server_error };
  if (previous.queued && !kept.queued && !kept.primary_vault_setup_required) {
    kept = {
      ...kept,
      queued: true,
      queue_position: previous.queue_position,
      queue_active: previous.queue_active,
      queue_cap: previous.queue_cap,
    };
  }
  return kept;
}

// The refresh under way: a caller that asks for one meanwhile waits for it to end, so that what
// it reports (Cloud Sync's toast, say) is that refresh's outcome.
let refreshUnderWay = Promise.resolve();

export function refreshStatus(gatewayUrl) {
  if (!state.statusRefreshing) refreshUnderWay = readStatus(gatewayUrl);
  return refreshUnderWay;
}

async function readStatus(gatewayUrl) {
  if (gatewayUrl !== undefined) lastGateway = gatewayUrl || '';
  state.statusRefreshing = true;
  clearTimeout(state.statusRetryTimer);
  state.statusRetryTimer = null;
  const inPreview = state.preview;
  const previous = state.status;
  try {
    const next = await clientApi.clientStatus();
    if (state.preview !== inPreview) {
      // The user entered or left preview mode meanwhile: this answer belongs to the other side.
      state.statusRefreshing = false;
      return;
    }
    state.status = carryOver(state.status, next);
    try {
      state.deletionStatus = await clientApi.clientDeletionStatus();
    } catch {
      // The deletion line keeps its last state.
    }
    if (!state.status?.primary_vault_setup_required && !state.bridgeReady) restartBridgeQuietly();
    const ended = previous?.logged_in && !state.status?.logged_in;
    if (ended) showToast(SESSION_ENDED_TEXT, 'info');
    if (ended || storedSignInRefused(state.status)) state.sessionEnded = true;
  } catch (error) {
    const text = errorText(error);
    if (state.status?.logged_in) {
      state.status = {
        ...state.status,
        server_ok: false,
        server_error: `Account status could not be refreshed. ${text}`,
      };
    } else {
      state.status = signedOutPlaceholder(lastGateway, text);
    }
  }
  state.statusRefreshing = false;
  if (state.status?.server_ok) {
    state.statusFailures = 0;
  } else {
    state.statusFailures += 1;
    scheduleStatusRetry();
  }
  render();
}

// The next try of a failed refresh, on the failed-refresh schedule.
function scheduleStatusRetry() {
  const delay = backoffDelay(
    STATUS_RETRY_BASE_MS,
    Math.max(0, state.statusFailures - 1),
    retryAfterSeconds(state.status?.server_error),
    STATUS_RETRY_CAP_MS,
  );
  const gateway = state.status?.gateway_url || lastGateway;
  state.statusRetryTimer = setTimeout(() => refreshStatus(gateway), delay);
}

// While a screen shows a connection issue that no refresh is about to look at again (it came
// from the heartbeat, say, or from a status kept after an account action), a retry is put on the
// failed-refresh schedule, so the screen follows the service once it answers.
export function keepCheckingConnection() {
  const status = state.status;
  if (!status || status.server_ok || state.statusRefreshing || state.statusRetryTimer !== null) return;
  scheduleStatusRetry();
}

// Reads a bridge-status or bridge-restart reply into the page state.
export function applyBridgeReply(reply, startingText = 'The local connection is still starting.') {
  const running = Boolean(reply?.running);
  state.bridgePhase = reply?.phase || (running ? 'ready' : 'signed_out');
  state.bridgeReady = running && state.bridgePhase === 'ready';
  state.bridgeError = state.bridgeReady ? '' : reply?.last_error || startingText;
}

export function bridgeFailed(error) {
  state.bridgeReady = false;
  state.bridgeError = errorText(error);
}

export async function restartBridgeQuietly() {
  if (state.bridgeRestarting || !state.status || state.status.primary_vault_setup_required) return;
  state.bridgeRestarting = true;
  try {
    applyBridgeReply(await clientApi.clientBridgeRestart());
  } catch (error) {
    bridgeFailed(error);
  }
  state.bridgeRestarting = false;
  const status = state.status;
  if (status?.logged_in && !status.primary_vault_setup_required && status.passphrase_saved) render();
}

// A new or closed assistant connection, or an assistant's first request, changes the routes and
// the apps' lines: the status is refreshed once when the number of active connections or the
// bridge's count of recorded routes moves (a refresh in flight covers it). An assistant that
// connects for each request leaves the connection count as it was between two polls; its first
// request still moves the route count, so its route shows within one poll.
function noteBridgeConnections(reply) {
  const moved = (key, value) => {
    if (typeof value !== 'number') return false;
    const before = state[key];
    state[key] = value;
    return before !== null && before !== value;
  };
  const connections = moved('bridgeConnections', reply?.active_connections);
  const routes = moved('bridgeRouteChanges', reply?.route_changes);
  if ((connections || routes) && isSignedIn()) refreshStatus();
}

export async function pollBridgeStatus() {
  const wasReady = state.bridgeReady;
  const wasError = state.bridgeError;
  const started = performance.now();
  try {
    const reply = await clientApi.clientBridgeStatus();
    state.bridgeLatencyMs = Math.max(1, Math.round(performance.now() - started));
    applyBridgeReply(reply, 'The local bridge is still starting.');
    noteBridgeConnections(reply);
    const quietViews = ['home', 'overview', 'apps'];
    if (reply?.last_error && reply.last_error !== wasError && !quietViews.includes(state.view)) {
      showToast(new PageFailure(`Bridge issue: ${reply.last_error}`), 'error');
    }
  } catch {
    const text = 'Velmor could not read the local bridge status. Retrying automatically.';
    state.bridgeReady = false;
    state.bridgeError = text;
    state.lastError = text;
  }
  if (state.status && (state.bridgeReady !== wasReady || state.bridgeError !== wasError)) render();
}

export async function heartbeat(send) {
  if (!isSignedIn()) return;
  let reached;
  try {
    reached = await clientApi.clientHeartbeat(send);
  } catch {
    reached = false;
  }
  if (reached === false && state.status?.server_ok) {
    state.status = {
      ...state.status,
      server_ok: false,
      server_error: 'The latest presence heartbeat did not reach Velmor. Retrying automatically.',
    };
    render();
  }
}

export async function pollMessages() {
  if (!isSignedIn() || state.messagesPolling) return;
  state.messagesPolling = true;
  const email = state.status.email;
  const sameAccount = () => isSignedIn() && state.status.email === email;
  try {
    const messages = await clientApi.clientMessages();
    const popups = await clientApi.clientMessagePopups();
    state.messageFailures = 0;
    state.messageRetryAfter = null;
    if (sameAccount()) {
      state.status = { ...state.status, messages: Array.isArray(messages) ? messages : [] };
      state.inboxError = '';
      if (state.inboxOpen) messageHooks.redrawDrawer();
      messageHooks.offerPopup(Array.isArray(popups) ? popups : []);
    }
  } catch (error) {
    state.messageFailures += 1;
    state.messageRetryAfter = retryAfterSeconds(errorText(error));
    if (sameAccount()) {
      state.inboxError = state.inboxOpen
        ? 'Velmor could not check for new messages. It is retrying automatically.'
        : '';
      if (state.inboxOpen) messageHooks.redrawDrawer();
    }
  } finally {
    state.messagesPolling = false;
  }
}

function chain(run, nextDelay) {
  const step = async () => {
    try {
      await run();
    } finally {
      setTimeout(step, nextDelay());
    }
  };
  step();
}

function refreshWhenIdle() {
  if (isSignedIn() && !isDialogOpen()) refreshStatus();
}

export function installTimers() {
  setInterval(refreshWhenIdle, STATUS_REFRESH_MS);
  setInterval(() => {
    if (isSignedIn()) refreshStatus();
  }, STATUS_REFRESH_ALWAYS_MS);
  window.addEventListener('focus', () => {
    refreshWhenIdle();
    heartbeat(true);
  });
  chain(
    () => heartbeat(false),
    () => backoffDelay(HEARTBEAT_BASE_MS, 0, null),
  );
  chain(pollMessages, () =>
    backoffDelay(MESSAGE_POLL_BASE_MS, state.messageFailures, state.messageRetryAfter),
  );
  setInterval(pollBridgeStatus, BRIDGE_POLL_MS);
}

export function onBridgeError(payload) {
  const wasReady = state.bridgeReady;
  state.bridgeReady = false;
  state.bridgeError =
    'The local connection stopped. We’re checking it again; you can retry or send a report if this continues.';
  if (wasReady) showToast(new PageFailure('The local connection stopped. Velmorix is checking it again.'), 'error');
  // A bug report carries the bridge's own text, not the toast's.
  state.lastError = payload === undefined || payload === null ? 'Unknown bridge error' : String(payload);
  refreshStatus();
}

// Leaves preview mode: the demo account goes and the real status is asked for again.
export async function leavePreview() {
  if (!state.preview) return;
  state.preview = false;
  state.status = null;
  state.bridgeReady = false;
  state.bridgePhase = 'signed_out';
  state.bridgeError = '';
  state.bridgeConnections = null;
  state.bridgeRouteChanges = null;
  await refreshStatus();
  pollBridgeStatus();
}

export function subscribeBridgeEvents() {
  listen('bridge:started', () => pollBridgeStatus());
  listen('bridge:error', (event) => onBridgeError(event.payload));
}
