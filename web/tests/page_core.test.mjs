// The page core's pure functions, imported without a browser: the markup escape, the friendly
// texts, the back-off and retry-after helpers, the connection texts and the derived vault values.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { backoffDelay, isRepairRequired, retryAfterSeconds } from '../src/core/backoff.js';
import { isRecentRoute, openVaultIds, vaultLabel, vaultList } from '../src/core/state.js';
import {
  connectionDetail,
  connectionHeadline,
  connectionSummary,
  deletionProgressLine,
  gateDeletionSummary,
} from '../src/format/connection.js';
import { escapeHtml } from '../src/format/escape.js';
import {
  CommandFailure,
  PageFailure,
  errorText,
  friendlyError,
  inContext,
  isReportable,
  plainFailureText,
  shownError,
} from '../src/format/friendly.js';

describe('escapeHtml', () => {
  test('replaces the five markup characters, the apostrophe included', () => {
    assert.equal(escapeHtml(`"><img src=x onerror=alert(1)>`), '&quot;&gt;&lt;img src=x onerror=alert(1)&gt;');
    assert.equal(escapeHtml("' onmouseover='x"), '&#39; onmouseover=&#39;x');
    assert.equal(escapeHtml('a & b'), 'a &amp; b');
    assert.equal(escapeHtml(42), '42');
  });
});

describe('friendlyError', () => {
  const SOMETHING = 'Something went wrong. We’ve logged it and you can report it below.';
  const NETWORK = 'Velmor could not reach the server. Check your connection and try again.';
  const SESSION = 'Your session could not be verified. Sign in again to continue.';
  const STORAGE = 'Velmor had trouble accessing its local data. Try again.';
  const CREDENTIAL = 'That credential didn’t work. Check it and try again.';
  const cases = [
    ['IPC error: channel closed', SOMETHING],
    ['Request failed with status 500', SOMETHING],
    ['The service could not complete the request', SOMETHING],
    // The first matching rule wins: "connection" comes before "session".
    ['Request failed with status 401: session expired', SOMETHING],
    ['Connection reset; the session is gone', NETWORK],
    ['No network', NETWORK],
    ['Broken pipe (os error 32)', NETWORK],
    ['operation TIMED OUT', NETWORK],
    ['transport closed', NETWORK],
    ['Authentication failed', SESSION],
    ['Unauthorized', SESSION],
    ['Session expired', SESSION],
    ['Could not read the credential store', STORAGE],
    ['Storage is full', STORAGE],
    ['Wrong vault passphrase', CREDENTIAL],
    ['Invalid passcode', CREDENTIAL],
    // "pin" is the word PIN only, never a part of another word.
    ['That recovery PIN did not work.', CREDENTIAL],
    ['Wrong PINs', CREDENTIAL],
    ['bad pin', CREDENTIAL],
    ['MCP app is pinned elsewhere', 'MCP app is pinned elsewhere'],
    ["The signed update URL is outside this app's pinned updater origins.", "The signed update URL is outside this app's pinned updater origins."],
    ['The wheel kept spinning', 'The wheel kept spinning'],
    ['display name must not be empty', 'display name must not be empty'],
    ['', ''],
  ];
  for (const [raw, shown] of cases) {
    test(`${JSON.stringify(raw)} reads ${JSON.stringify(shown.slice(0, 30))}`, () => {
      assert.equal(friendlyError(raw), shown);
    });
  }
});

describe('shownError', () => {
  test('reads a command failure through the table and any other text as written', () => {
    const failure = new CommandFailure('That recovery PIN did not work.');
    assert.equal(shownError(failure), 'That credential didn’t work. Check it and try again.');
    assert.equal(errorText(failure), 'That recovery PIN did not work.');
    assert.equal(String(failure), 'That recovery PIN did not work.');
    assert.equal(shownError('The PINs do not match.'), 'The PINs do not match.');
    assert.equal(shownError('The local connection stopped. Velmorix is checking it again.'), 'The local connection stopped. Velmorix is checking it again.');
    assert.equal(shownError(new Error('Storage full')), 'Storage full');
  });

  test('keeps the page\'s words before a command failure and reads only the failure', () => {
    const failure = inContext('Could not clear the local session: ', new CommandFailure('connection refused'));
    assert.equal(shownError(failure), 'Could not clear the local session: Velmor could not reach the server. Check your connection and try again.');
    assert.equal(errorText(failure), 'Could not clear the local session: connection refused');
    const twice = inContext('A: ', inContext('B: ', new CommandFailure('Unauthorized')));
    assert.equal(shownError(twice), 'A: B: Your session could not be verified. Sign in again to continue.');
    // Any other failure in context is one of the program: offered for a report, shown as written.
    const copy = inContext('Copy failed: ', new Error('denied'));
    assert.ok(copy instanceof PageFailure);
    assert.equal(shownError(copy), 'Copy failed: denied');
    assert.equal(errorText(copy), 'Copy failed: denied');
  });
});

describe('what a failure says after what the command asked of the user', () => {
  const CREDENTIAL = 'That credential didn’t work. Check it and try again.';
  const SESSION = 'Your session could not be verified. Sign in again to continue.';
  const NETWORK = 'Velmor could not reach the server. Check your connection and try again.';
  // The native side's text of a 401 reply.
  const REFUSED = 'Your account could not be verified. Sign in again to continue.';
  const cases = [
    // command, raw text, shown, a refusal of what the user typed (no bug report)
    // A credential typed to prove who the user is, refused: the credential wording.
    ['client_login', `${REFUSED} [code: INVALID_CREDENTIALS]`, CREDENTIAL, true],
    ['client_verify_passcode', 'Invalid passcode [code: PIN_MISMATCH]', CREDENTIAL, true],
    ['client_reset_vault', 'Wrong vault passphrase', CREDENTIAL, true],
    ['client_delete_vault', `${REFUSED} [code: PIN_MISMATCH] [request_id: r-2]`, CREDENTIAL, true],
    ['client_unlock_vault', 'PIN locked after too many tries', CREDENTIAL, true],
    // The service's own reason for refusing a proof is its reason.
    ['client_login', 'Invalid email or password [code: INVALID_CREDENTIALS]', 'Invalid email or password', false],
    // A new value the service refused: its own reason, whatever words it holds.
    ['client_set_passcode', 'PIN must not be a sequence [code: WEAK_PIN]', 'PIN must not be a sequence', true],
    ['client_register', 'Passcode must be 4-10 digits [code: VALIDATION_ERROR]', 'Passcode must be 4-10 digits', true],
    ['client_change_passphrase', 'The new password must differ from your current credential [code: WEAK_PASSWORD]', 'The new password must differ from your current credential', true],
    ['client_create_vault', 'A vault with this VaultID already exists [code: CONFLICT]', 'A vault with this VaultID already exists', true],
    ['client_change_vault_passphrase', 'That recovery PIN did not work. The vault password was not changed.', 'That recovery PIN did not work. The vault password was not changed.', false],
    ['client_set_passcode', 'PIN must not be a sequence', 'PIN must not be a sequence', false],
    // ... but a failure of the program or the service still reads as one.
    ['client_set_passcode', 'http://127.0.0.1:9/api/v1/auth/passcode: could not open a connection', NETWORK, false],
    ['client_create_vault', 'Server error (500): pin store down [code: DB_DOWN]', 'Server error (500): pin store down', false],
    ['client_setup_primary_vault', 'not found [code: NOT_FOUND]', 'The service could not find what Velmor asked for.', false],
    // A session the service refused outside a proof is the session.
    ['client_status', `${REFUSED} [code: TOKEN_EXPIRED]`, SESSION, false],
    ['client_set_open_vaults', REFUSED, SESSION, false],
    ['client_change_passphrase', `${REFUSED} [code: TOKEN_EXPIRED]`, SESSION, false],
    // The suffixes are never read as words: INVALID_CREDENTIALS names no local data.
    ['client_set_app_pinned', 'Not allowed [code: INVALID_CREDENTIALS]', 'Not allowed', false],
  ];
  for (const [command, raw, shown, refusal] of cases) {
    test(`${command}: ${JSON.stringify(raw.slice(0, 50))}`, () => {
      const failure = new CommandFailure(raw, '', command);
      assert.equal(shownError(failure), shown);
      assert.equal(isReportable(failure), !refusal);
      // The raw text, code and request id included, stays for the bug report.
      assert.equal(errorText(failure), raw);
    });
  }
});

describe('plainFailureText', () => {
  const table = [
    ['Invalid email or password [code: INVALID_CREDENTIALS]', 'Invalid email or password'],
    ['Server error (500): Database down [code: DB_DOWN] [request_id: r-1]', 'Server error (500): Database down'],
    ['rate limited [retry_after: 31]', 'rate limited'],
    ['Server error (503): maintenance [code: DOWN] [request_id: r-3] [retry_after: 10]', 'Server error (503): maintenance'],
    // A message that only restates its code, or none at all: words.
    ['not found [code: NOT_FOUND]', 'The service could not find what Velmor asked for.'],
    ['[code: FORBIDDEN]', 'The service does not allow this for your account.'],
    ['[code: SOMETHING_NEW]', 'The service refused this request.'],
    // A bare status number, in words after the page's own lead.
    ['Secure update check failed: HTTP 404', 'Secure update check failed: the service could not find what Velmor asked for.'],
    ['Secure update check failed: HTTP 502', 'Secure update check failed: the service had a problem on its side.'],
    ['HTTP 429', 'The service asked Velmor to wait a little.'],
    // Only suffixes at the end are suffixes; "HTTP" inside a message is the message.
    ['a [code: X] b', 'a [code: X] b'],
    ['HTTP 404 pages are not JSON', 'HTTP 404 pages are not JSON'],
    ['', ''],
  ];
  for (const [raw, plain] of table) {
    test(`${JSON.stringify(raw)} reads ${JSON.stringify(plain)}`, () => assert.equal(plainFailureText(raw), plain));
  }
});

describe('isReportable', () => {
  test('offers a report for failures of the program or the service, never for the page\'s own checks', () => {
    assert.equal(isReportable('The PINs do not match.'), false);
    assert.equal(isReportable(new PageFailure('The local connection stopped. Velmorix is checking it again.')), true);
    assert.equal(isReportable(new TypeError('x is undefined')), true);
    assert.equal(isReportable(new CommandFailure('IPC error: channel closed', '', 'client_set_passcode')), true);
    assert.equal(isReportable(inContext('Copy failed: ', 'denied')), true);
  });
});

describe('backoffDelay', () => {
  const low = () => 0;
  const high = () => 0.999999;
  test('doubles per attempt from the base, within the cap, plus up to a fifth', () => {
    const table = [
      // base, attempt, retryAfter, cap, without jitter
      [2000, 0, null, 60000, 2000],
      [2000, -3, null, 60000, 2000],
      [2000, 1, null, 60000, 4000],
      [2000, 2, null, 60000, 8000],
      [2000, 4, null, 60000, 32000],
      [2000, 5, null, 60000, 60000],
      [15000, 5, null, 300000, 300000],
      [15000, 20, null, 300000, 300000],
      // The exponent stops at 8 even under a high cap.
      [1, 30, null, 1e12, 256],
    ];
    for (const [base, attempt, retryAfter, cap, plain] of table) {
      assert.equal(backoffDelay(base, attempt, retryAfter, cap, low), plain, `${base} ${attempt}`);
      assert.equal(backoffDelay(base, attempt, retryAfter, cap, high), Math.round(plain * 1.2), `${base} ${attempt}`);
    }
  });

  test('never less than a retry-after, which is also jittered; the cap does not cut it', () => {
    assert.equal(backoffDelay(15000, 0, 120, 300000, low), 120000);
    assert.equal(backoffDelay(15000, 0, 120, 300000, high), 144000);
    assert.equal(backoffDelay(2000, 1, 90, 60000, low), 90000);
    assert.equal(backoffDelay(2000, 5, 1, 60000, low), 60000);
    assert.equal(backoffDelay(15000, 0, 0, 300000, low), 15000);
  });

  test('the default cap is five minutes and the default random source is uniform in [0, 1)', () => {
    assert.equal(backoffDelay(15000, 8, null, undefined, low), 300000);
    for (let i = 0; i < 200; i += 1) {
      const delay = backoffDelay(30000, 0, null);
      assert.ok(delay >= 30000 && delay <= 36000, String(delay));
    }
  });
});

describe('retryAfterSeconds and isRepairRequired', () => {
  test('reads the first "[retry_after: N]" only', () => {
    const table = [
      ['Velmor could not reach the server. [retry_after: 30]', 30],
      ['busy [retry_after: 120] then [retry_after: 5]', 120],
      ['[retry_after: 007]', 7],
      ['[retry_after: ]', null],
      ['[retry_after: -4]', null],
      ['[retry_after:30]', null],
      ['retry_after: 30', null],
      ['', null],
      [undefined, null],
    ];
    for (const [text, seconds] of table) assert.equal(retryAfterSeconds(text), seconds, String(text));
  });

  test('recognises the repair phrase in any case', () => {
    assert.equal(isRepairRequired('This vault needs a One-Time Security Repair before instant routing can use it on this device.'), true);
    assert.equal(isRepairRequired('That vault is not available on this account.'), false);
  });
});

describe('connection texts', () => {
  const now = Date.parse('2026-12-16T12:00:00Z');
  const base = { logged_in: true, server_ok: true };
  test('the headline takes the first rule that holds', () => {
    const table = [
      [{ ...base, primary_vault_setup_required: true, read_only: true }, 0, 'Set up your first vault'],
      [{ ...base, deletion_effective_at: '2026-12-20T00:00:00Z', read_only: true }, 0, 'Account scheduled for deletion'],
      [{ ...base, read_only: true }, 0, 'Read-only access'],
      [base, 7, 'Connected to Velmorix'],
      [{ server_ok: false }, 2, 'Reconnecting…'],
      [{ server_ok: false }, 3, 'Connection paused'],
    ];
    for (const [status, failures, headline] of table) assert.equal(connectionHeadline(status, failures), headline);
  });

  test('the deletion detail counts started days, never below zero, and "day" for one', () => {
    const detail = (at) => connectionDetail({ ...base, deletion_effective_at: at }, 0, now);
    const line = (n, s) => `Your requested account deletion is scheduled in ${n} day${s}. Contact support if you did not request deletion.`;
    assert.equal(detail('2026-12-16T12:00:01Z'), line(1, ''));
    assert.equal(detail('2026-12-17T12:00:00Z'), line(1, ''));
    assert.equal(detail('2026-12-17T12:00:01Z'), line(2, 's'));
    assert.equal(detail('2026-12-30T12:00:00Z'), line(14, 's'));
    assert.equal(detail('2026-12-16T12:00:00Z'), line(0, 's'));
    assert.equal(detail('2026-11-01T00:00:00Z'), line(0, 's'));
  });

  test('the detail of a failed connection follows its error text and the failure count', () => {
    const table = [
      ['Account status could not be refreshed. error sending request', 0, 'We’re trying again automatically. Your vaults are safe.'],
      ['error sending request', 3, 'We’re still checking in the background. Try again or send us a report if this continues.'],
      // The texts below are read only when the error is one the page knows.
      ['invoke failed: Connection refused', 0, 'Velmor is not reachable right now. Check your connection and try again.'],
      ['TypeError: target machine actively refused it', 9, 'Velmor is not reachable right now. Check your connection and try again.'],
      ['invoke: operation timed out', 0, 'The connection took too long. Check your network and try again.'],
      ['HTTP 401 Unauthorized timeout', 0, 'The connection took too long. Check your network and try again.'],
      ['HTTP 401', 0, 'Your saved session could not be verified. Sign in again to continue.'],
      ['TypeError: window.webkit is undefined', 0, 'This browser preview cannot reach the desktop connection. Open the Velmorix desktop app to sign in.'],
    ];
    for (const [error, failures, detail] of table) {
      assert.equal(connectionDetail({ server_ok: false, server_error: error }, failures, now), detail, error);
    }
    assert.equal(
      connectionDetail({ ...base, read_only: true }, 0, now),
      'Your account currently restricts writes. Your vaults are preserved; export and account settings remain available.',
    );
    assert.equal(connectionDetail(base, 0, now), 'Your account is verified and your vaults can open on this device.');
  });

  test('the summary names the state in one or two words', () => {
    assert.equal(connectionSummary({ logged_in: false, server_ok: true }, true), 'Signed out');
    assert.equal(connectionSummary({ ...base, primary_vault_setup_required: true }, true), 'Vault setup needed');
    assert.equal(connectionSummary(base, true), 'Ready');
    assert.equal(connectionSummary(base, false), 'Bridge stopped');
    assert.equal(connectionSummary({ logged_in: true, server_ok: false }, true), 'Connection issue');
  });

  test('the deletion lines of the gate and of the status check', () => {
    assert.equal(gateDeletionSummary({ available: true, complete: true }), 'Deletion complete. Server completion verified.');
    assert.equal(gateDeletionSummary({ available: true, receipt: { receipt_id: 'del_1' } }), 'Deletion in progress. Reference: del_1');
    assert.equal(gateDeletionSummary({ available: true, receipt: null }), 'Deletion in progress. Reference: saved locally');
    assert.equal(deletionProgressLine({ complete: true }), 'Deletion complete. The server verified its completion receipt.');
    assert.equal(deletionProgressLine({ receipt: { receipt_id: 'del_1', phase: 'purging', state: 'x' } }), 'Deletion is in progress. Reference: del_1. Current stage: purging.');
    assert.equal(deletionProgressLine({ receipt: { state: 'queued' } }), 'Deletion is in progress. Reference: unavailable. Current stage: queued.');
    assert.equal(deletionProgressLine({ receipt: { receipt_id: 'rcpt_01HX7', phase: 'erasing_vaults' } }), 'Deletion is in progress. Reference: rcpt_01HX7. Current stage: erasing vaults.');
    assert.equal(deletionProgressLine({ receipt: { receipt_id: 'del_1' } }), 'Deletion is in progress. Reference: del_1');
  });
});

describe('derived vault values', () => {
  const vaults = [
    { id: 'v1', name: 'Primary', user_vault_id: 'primary' },
    { id: 'v2', name: 'Notes', user_vault_id: '' },
  ];
  test('an account without listed vaults shows its selected vault', () => {
    assert.deepEqual(vaultList({ vaults: [], vault_id: '' }), []);
    const [synthesised] = vaultList({ vaults: [], vault_id: 'v9' });
    assert.equal(synthesised.id, 'v9');
    assert.equal(vaultLabel('v9', { vaults: [], vault_id: 'v9' }), 'Primary vault (primary)');
  });

  test('labels and open vaults resolve against the list', () => {
    const status = { vaults, open_vault_ids: ['v2', 'gone', '', 'v2', 'v1'] };
    assert.equal(vaultLabel('v1', status), 'Primary (primary)');
    assert.equal(vaultLabel('v2', status), 'Notes');
    assert.equal(vaultLabel('gone', status), 'Unknown vault');
    assert.deepEqual(openVaultIds(status), ['v2', 'v1']);
    assert.deepEqual(openVaultIds({ vaults, open_vault_ids: [] }), ['v1', 'v2']);
  });

  test('a route is recent below 300 seconds', () => {
    assert.equal(isRecentRoute({ last_seen_unix: 1000 }, 1299), true);
    assert.equal(isRecentRoute({ last_seen_unix: 1000 }, 1300), false);
  });
});
