// The figures of a vault card and the account's vault slots, from status records.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { connectedAppCount, isVaultOpen, vaultActivityRate, vaultAlias, vaultSlots } from '../src/format/vault-cards.js';
import { isRecoveryPin } from '../src/format/recovery-pin.js';

const NOW = 1_800_000_000;

function route(vaultId, { requests = 0, seenAgo = 10 } = {}) {
  return { app_id: `r-${Math.random()}`, assigned_vault_id: vaultId, request_count: requests, last_seen_unix: NOW - seenAgo };
}

test('activity rate: the floor, the base of a vault in use, and the caps', () => {
  const cases = [
    // A closed vault that is not the selected one, with no routes, sits at the floor.
    { name: 'idle closed vault', status: { open_vault_ids: [], app_routes: [] }, rate: 8 },
    // Open, three routes and 20 requests: 24 + 3 * 18 + min(42, 60) = 120, capped at 100.
    {
      name: 'busy open vault',
      status: { open_vault_ids: ['v1'], app_routes: [route('v1', { requests: 5 }), route('v1', { requests: 5 }), route('v1', { requests: 10 })] },
      rate: 100,
    },
    { name: 'selected vault starts at 24', status: { vault_id: 'v1', open_vault_ids: [] }, rate: 24 },
    // One route with 4 requests on a closed vault: 8 + 18 + 12; routes of other vaults do not count.
    { name: 'closed vault with a route', status: { open_vault_ids: ['v2'], app_routes: [route('v1', { requests: 4 }), route('v2', { requests: 9 })] }, rate: 38 },
    // The request share stops at 42 however many requests there are.
    { name: 'request share capped', status: { open_vault_ids: [], app_routes: [route('v1', { requests: 1000 })] }, rate: 68 },
    // A route counts for the rate however long ago it was seen.
    { name: 'stale routes count', status: { open_vault_ids: [], app_routes: [route('v1', { seenAgo: 99999 })] }, rate: 26 },
  ];
  for (const { name, status, rate } of cases) {
    assert.equal(vaultActivityRate(status, { id: 'v1' }), rate, name);
  }
});

test('a vault without an id is not taken for the selected one when the status has none', () => {
  assert.equal(vaultActivityRate({ open_vault_ids: [] }, { id: undefined }), 8);
});

test('connected apps are the routes of the vault seen within 300 seconds', () => {
  const status = { app_routes: [route('v1', { seenAgo: 0 }), route('v1', { seenAgo: 299 }), route('v1', { seenAgo: 300 }), route('v2')] };
  assert.equal(connectedAppCount(status, 'v1', NOW), 2);
  assert.equal(connectedAppCount({}, 'v1', NOW), 0);
});

test('open state, alias and slots', () => {
  assert.equal(isVaultOpen({ open_vault_ids: ['a'] }, 'a'), true);
  // An empty open list means no card shows as open.
  assert.equal(isVaultOpen({ open_vault_ids: [] }, 'a'), false);
  assert.equal(vaultAlias({ user_vault_id: 'work' }), 'work');
  assert.equal(vaultAlias({ user_vault_id: '' }), 'primary');
  assert.deepEqual(vaultSlots({ vault_limit: 3, vault_count: 1 }), { limit: 3, held: 1, usable: 1, free: 2, atLimit: false });
  // An account above its limit (the limit was lowered) shows the limit as used and no free slot.
  assert.deepEqual(vaultSlots({ vault_limit: 2, vault_count: 3 }), { limit: 2, held: 3, usable: 2, free: 0, atLimit: true });
});

test('a recovery PIN is 4 to 10 ASCII digits', () => {
  for (const pin of ['0000', '1234567890']) assert.equal(isRecoveryPin(pin), true, pin);
  for (const pin of ['', '123', '12345678901', '12 34', ' 1234', '١٢٣٤', '12a4', null]) assert.equal(isRecoveryPin(pin), false, String(pin));
});
