// What the user reads for the failure of a native command: the first rule whose words occur in
// the lower-cased text wins. The words are plain substring tests, except "pin", which counts only
// as the word PIN (or PINs), never inside "pinned" or "spinning". The page's own texts never go
// through this table: they are shown as written.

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
  [['vault passphrase', 'passcode', /\bpins?\b/], 'That credential didn’t work. Check it and try again.'],
];

function holds(lower, word) {
  return typeof word === 'string' ? lower.includes(word) : word.test(lower);
}

export function friendlyError(raw) {
  const text = String(raw ?? '');
  const lower = text.toLowerCase();
  for (const [words, shown] of RULES) {
    if (words.some((word) => holds(lower, word))) return shown;
  }
  return text;
}

// The failure of a native command, as the command layer rejects with it: `text` is the command's
// error text as it came; `context` the page's own words placed before it, if any.
export class CommandFailure extends Error {
  constructor(text, context = '') {
    super(`${context}${text}`);
    this.name = 'CommandFailure';
    this.text = String(text);
    this.context = context;
  }

  toString() {
    return this.message;
  }
}

// A failure as one text, as it came: command rejections carry their text; anything else is
// described.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// The page's words `context` before a failure: a command failure stays one (so that its own
// text is still read through the table); anything else becomes a plain text.
export function inContext(context, error) {
  if (error instanceof CommandFailure) return new CommandFailure(error.text, `${context}${error.context}`);
  return `${context}${errorText(error)}`;
}

// What an error toast shows for a failure: a command's text through the table, after the page's
// words around it; any other text as written.
export function shownError(error) {
  if (error instanceof CommandFailure) return `${error.context}${friendlyError(error.text)}`;
  return errorText(error);
}
