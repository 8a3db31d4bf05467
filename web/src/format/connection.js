// The connection texts that the gate, the first-vault screen, the shell and Settings show. The
// failure count is the status refresh's count of consecutive failures.

const DAY_MS = 86400000;

export function connectionHeadline(status, failures) {
  if (status?.primary_vault_setup_required) return 'Set up your first vault';
  if (status?.deletion_effective_at) return 'Account scheduled for deletion';
  if (status?.read_only) return 'Read-only access';
  if (status?.server_ok) return 'Connected to Velmorix';
  if (failures < 3) return 'Reconnecting…';
  return 'Connection paused';
}

// Whole days until a deletion takes effect, counting a started day; never negative.
export function daysUntil(dateText, nowMs) {
  const when = Date.parse(dateText);
  if (Number.isNaN(when)) return 0;
  return Math.max(0, Math.ceil((when - nowMs) / DAY_MS));
}

export function connectionDetail(status, failures, nowMs = Date.now()) {
  if (status?.primary_vault_setup_required) {
    return 'Choose a name for your first vault. Your account protects access to it.';
  }
  if (status?.deletion_effective_at) {
    const n = daysUntil(status.deletion_effective_at, nowMs);
    return `Your requested account deletion is scheduled in ${n} day${n === 1 ? '' : 's'}. Contact support if you did not request deletion.`;
  }
  if (status?.read_only) {
    return 'Your account currently restricts writes. Your vaults are preserved; export and account settings remain available.';
  }
  if (status?.server_ok && !status.logged_in) {
    return 'Velmorix is reachable. Sign in or create an account to open your vaults.';
  }
  if (status?.server_ok) return 'Your account is verified and your vaults can open on this device.';
  const t = String(status?.server_error ?? '').toLowerCase();
  const known = ['401', 'unauthorized', 'invoke'].some((word) => t.includes(word)) || t.startsWith('typeerror');
  if (!known) {
    return failures < 3
      ? 'We’re trying again automatically. Your vaults are safe.'
      : 'We’re still checking in the background. Try again or send us a report if this continues.';
  }
  if (t.includes('connection refused') || t.includes('actively refused')) {
    return 'Velmor is not reachable right now. Check your connection and try again.';
  }
  if (t.includes('timed out') || t.includes('timeout')) {
    return 'The connection took too long. Check your network and try again.';
  }
  if (t.includes('401') || t.includes('unauthorized')) {
    return 'Your saved session could not be verified. Sign in again to continue.';
  }
  return 'This browser preview cannot reach the desktop connection. Open the Velmorix desktop app to sign in.';
}

export function connectionSummary(status, bridgeReady) {
  if (!status?.logged_in) return 'Signed out';
  if (status.primary_vault_setup_required) return 'Vault setup needed';
  if (status.server_ok) return bridgeReady ? 'Ready' : 'Bridge stopped';
  return 'Connection issue';
}

// The gate's line on a saved deletion receipt.
export function gateDeletionSummary(deletion) {
  if (deletion?.complete) return 'Deletion complete. Server completion verified.';
  const id = deletion?.receipt?.receipt_id;
  return `Deletion in progress. Reference: ${id || 'saved locally'}`;
}

// The line that "Check deletion status" writes.
export function deletionProgressLine(deletion) {
  if (deletion?.complete) return 'Deletion complete. The server verified its completion receipt.';
  const receipt = deletion?.receipt ?? {};
  const phase = receipt.phase || receipt.state || '';
  const line = `Deletion is in progress. Reference: ${receipt.receipt_id || 'unavailable'}`;
  // The service's stage word (`scheduled`, `erasing_vaults`) is named as the stage, in words.
  const stage = String(phase).replace(/[_-]+/g, ' ').trim();
  return stage ? `${line}. Current stage: ${stage}.` : line;
}
