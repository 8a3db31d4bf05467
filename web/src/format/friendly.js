// What the user reads for a raw error text: the first rule whose words occur in the lower-cased
// text wins; plain substring tests, so "pin" also matches "pinned" and "session" any session text.

const RULES = [
  [
    ['ipc error', 'request failed with status', 'the service could not complete'],
    'Something went wrong. We’ve logged it and you can report it below.',
  ],
  [
    ['no network', 'connection', 'network request', 'os error', 'timeout', 'timed out', 'transport'],
    'Velmor could not reach the server. Check your connection and try again.',
  ],
  [
    ['authentication', 'unauthorized', 'could not be verified', 'session'],
    'Your session could not be verified. Sign in again to continue.',
  ],
  [
    ['storage', 'could not read', 'could not write', 'credential'],
    'Velmor had trouble accessing its local data. Try again.',
  ],
  [['vault passphrase', 'passcode', 'pin'], 'That credential didn’t work. Check it and try again.'],
];

export function friendlyError(raw) {
  const text = String(raw ?? '');
  const lower = text.toLowerCase();
  for (const [words, shown] of RULES) {
    if (words.some((word) => lower.includes(word))) return shown;
  }
  return text;
}

// A failure as one text: command rejections are texts already; anything else is described.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
