// Pure timing helpers of the page's background calls.

// Milliseconds before the next try: the base doubled per attempt (at most 2^8, at most `cap`),
// never less than a retry-after the service asked for, then up to a fifth longer.
export function backoffDelay(base, attempt, retryAfter = null, cap = 300000, random = Math.random) {
  let delay = attempt <= 0 ? base : Math.min(cap, base * 2 ** Math.min(attempt, 8));
  if (retryAfter !== null && retryAfter !== undefined) delay = Math.max(delay, retryAfter * 1000);
  return Math.round(delay * (1 + random() * 0.2));
}

// The N of the first "[retry_after: N]" in a text, or null.
export function retryAfterSeconds(text) {
  const match = /\[retry_after: (\d+)\]/.exec(String(text ?? ''));
  return match ? Number(match[1]) : null;
}

export function isRepairRequired(error) {
  return String(error ?? '')
    .toLowerCase()
    .includes('one-time security repair');
}
