// What the user reads for a failure, decided here and nowhere else:
// - a native command's failure text, through the table below, after the suffixes that the
//   native side puts behind a service's message (its code, the request's id, the wait it asked
//   for) are taken off: those stay in the raw text for the bug report and Diagnostics;
// - what the failed command asked of the user: a credential typed to prove who they are, a new
//   value the service may refuse, or neither (`COMMAND_PURPOSES`);
// - whether the failure is one of the program or the service, offered for a bug report, or a
//   refusal of what the user typed (the page's own checks, a refused credential, a refused new
//   value), which is not (`isReportable`).
//
// In the table the first rule whose words occur in the lower-cased text wins. The words are
// plain substring tests, except "pin", which counts only as the word PIN (or PINs), never inside
// "pinned" or "spinning". The page's own texts never go through this table: they are shown as
// written.

const CREDENTIAL_TEXT = 'That credential didn’t work. Check it and try again.';

// What a command asks of the user, by command name:
// - `proof`: a credential the user typed to prove who they are (the account password, the
//   recovery PIN, a vault's own password). When the service refuses it, the user reads the
//   credential wording; the native side's sign-in line of a refused proof ("Your account could
//   not be verified...") means just that here, not an ended session.
// - `new-value`: a value the user chose and the service may refuse (a PIN, a password, an
//   account, a vault). Its refusal is the service's own reason, shown as the service gave it.
// Every other command is `other`.
export const COMMAND_PURPOSES = Object.freeze({
  client_login: 'proof',
  client_check_admission: 'proof',
  client_verify_passcode: 'proof',
  client_unlock_vault: 'proof',
  client_reset_vault: 'proof',
  client_delete_vault: 'proof',
  client_repair_vault_for_routing: 'proof',
  client_delete_account: 'proof',
  client_export_account: 'proof',
  client_export_vault: 'proof',
  client_reset_passphrase_with_passcode: 'proof',
  client_register: 'new-value',
  client_set_passcode: 'new-value',
  client_change_passphrase: 'new-value',
  client_change_vault_passphrase: 'new-value',
  client_create_vault: 'new-value',
  client_setup_primary_vault: 'new-value',
  client_rename_vault: 'new-value',
  client_rename_app_route: 'new-value',
});

export function commandPurpose(command) {
  return COMMAND_PURPOSES[command] ?? 'other';
}

const EVERY = ['proof', 'new-value', 'other'];

const RULES = [
  {
    words: ['ipc error', 'request failed with status', 'the service could not complete'],
    shown: 'Something went wrong. We’ve logged it and you can report it below.',
    purposes: EVERY,
  },
  {
    words: ['no network', 'connection', 'network request', 'os error', 'timeout', 'timed out', 'transport'],
    shown: 'Velmor could not reach the server. Check your connection and try again.',
    purposes: EVERY,
  },
  {
    words: ['your account could not be verified', 'authentication', 'unauthorized'],
    shown: CREDENTIAL_TEXT,
    purposes: ['proof'],
  },
  {
    words: ['authentication', 'unauthorized', 'could not be verified', 'session'],
    shown: 'Your session could not be verified. Sign in again to continue.',
    purposes: EVERY,
  },
  {
    words: ['storage', 'could not read', 'could not write', 'credential'],
    shown: 'Velmor had trouble accessing its local data. Try again.',
    purposes: EVERY,
  },
  { words: ['vault passphrase', 'passcode', /\bpins?\b/], shown: CREDENTIAL_TEXT, purposes: ['proof', 'other'] },
];

function holds(lower, word) {
  return typeof word === 'string' ? lower.includes(word) : word.test(lower);
}

// The suffixes behind a service's message, in their order: " [code: X]", " [request_id: Y]",
// " [retry_after: N]".
const SUFFIX = /\s*\[(code|request_id|retry_after): ([^\]]*)\]\s*$/;

// A failure text split into the message a person reads and the suffixes behind it.
export function serviceParts(raw) {
  let message = String(raw ?? '');
  const parts = { message: '', code: '', requestId: '', retryAfter: '' };
  for (let found = SUFFIX.exec(message); found; found = SUFFIX.exec(message)) {
    const key = { code: 'code', request_id: 'requestId', retry_after: 'retryAfter' }[found[1]];
    if (!parts[key]) parts[key] = found[2].trim();
    message = message.slice(0, found.index);
  }
  parts.message = message.trim();
  return parts;
}

// Words for a refusal that carries nothing but a status number or a code.
const REFUSAL_WORDS = [
  [/^(404|not_found)$/, 'the service could not find what Velmor asked for'],
  [/^(400|422|bad_request|invalid_request|validation_error)$/, 'the service could not accept this request'],
  [/^(401|unauthorized|authentication_required)$/, 'the service did not accept this sign-in'],
  [/^(403|forbidden)$/, 'the service does not allow this for your account'],
  [/^(409|conflict)$/, 'this conflicts with what the service already holds'],
  [/^(429|rate_limited|too_many_requests)$/, 'the service asked Velmor to wait a little'],
  [/^(5\d\d|internal|internal_error|service_unavailable)$/, 'the service had a problem on its side'],
];
const DEFAULT_REFUSAL_WORDS = 'the service refused this request';

function refusalWords(key) {
  const lower = String(key).toLowerCase();
  return REFUSAL_WORDS.find(([pattern]) => pattern.test(lower))?.[1] ?? DEFAULT_REFUSAL_WORDS;
}

function sentence(words) {
  return `${words.charAt(0).toUpperCase()}${words.slice(1)}.`;
}

// A message that says no more than its code ("not found" for NOT_FOUND).
function onlyRestatesCode(message, code) {
  const inWords = (text) => text.toLowerCase().replace(/[_\s.]+/g, ' ').trim();
  return Boolean(code) && inWords(message) === inWords(code);
}

const HTTP_STATUS = /\bHTTP (\d{3})\.?$/;

// A failure text as a person reads it, and whether the words are the page's own: the service's
// message without its suffixes; a bare status number ("... failed: HTTP 404"), a message that
// only restates its code, or no message at all, in words.
function plainParts(raw) {
  const { message, code } = serviceParts(raw);
  const status = HTTP_STATUS.exec(message);
  if (status) {
    const before = message.slice(0, status.index).replace(/[\s:]+$/, '');
    const words = refusalWords(status[1]);
    return { text: before ? `${before}: ${words}.` : sentence(words), worded: true, code };
  }
  if (!message) return { text: code ? sentence(refusalWords(code)) : '', worded: Boolean(code), code };
  if (onlyRestatesCode(message, code)) return { text: sentence(refusalWords(code)), worded: true, code };
  return { text: message, worded: false, code };
}

export function plainFailureText(raw) {
  return plainParts(raw).text;
}

const SERVER_ERROR = /^server error \(/i;
// The native side's own line for a 401: the session, not the value, was refused.
const SESSION_REFUSED = /^your account could not be verified/i;

// What the user reads for a command's failure text, and whether it is a refusal of what the user
// typed (a credential that did not prove who they are, a new value that was not accepted) rather
// than a failure of the program or the service.
export function readFailure(raw, purpose = 'other') {
  const { text, worded, code } = plainParts(raw);
  // The service refused a new value and said why: its words are the reason.
  const ownReason = !worded && !SERVER_ERROR.test(text) && !SESSION_REFUSED.test(text);
  if (purpose === 'new-value' && code && ownReason) return { shown: text, refusal: true };
  const lower = text.toLowerCase();
  for (const { words, shown, purposes } of RULES) {
    if (purposes.includes(purpose) && words.some((word) => holds(lower, word))) {
      return { shown, refusal: shown === CREDENTIAL_TEXT };
    }
  }
  // Without the service's code nothing tells a refusal from a failure: it is offered for a report.
  return { shown: text, refusal: false };
}

export function friendlyError(raw, purpose = 'other') {
  return readFailure(raw, purpose).shown;
}

// The failure of a native command, as the command layer rejects with it: `text` is the command's
// error text as it came; `context` the page's own words placed before it, if any; `command` the
// native command that failed.
export class CommandFailure extends Error {
  constructor(text, context = '', command = '') {
    super(`${context}${text}`);
    this.name = 'CommandFailure';
    this.text = String(text);
    this.context = context;
    this.command = command;
  }

  toString() {
    return this.message;
  }
}

// A failure of the program that the page words itself (the local connection stopped, a reply it
// could not use): shown as written and, unlike the page's checks of what the user typed, offered
// for a bug report.
export class PageFailure extends Error {
  constructor(text) {
    super(String(text));
    this.name = 'PageFailure';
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
// text is still read through the table); anything else becomes a failure of the program.
export function inContext(context, error) {
  if (error instanceof CommandFailure) {
    return new CommandFailure(error.text, `${context}${error.context}`, error.command);
  }
  return new PageFailure(`${context}${errorText(error)}`);
}

// What an error toast shows for a failure: a command's text through the table, after the page's
// words around it; any other text as written.
export function shownError(error) {
  if (error instanceof CommandFailure) {
    return `${error.context}${friendlyError(error.text, commandPurpose(error.command))}`;
  }
  return errorText(error);
}

// Whether a failure is offered for a bug report: a failure of a command, of the page's program
// or one the page words (`PageFailure`). A plain text is the page's own check of what the user
// typed, and a command's refusal of what the user typed is the same kind of mistake: a typo is no
// bug.
export function isReportable(error) {
  if (typeof error === 'string') return false;
  if (error instanceof CommandFailure) return !readFailure(error.text, commandPurpose(error.command)).refusal;
  return true;
}
