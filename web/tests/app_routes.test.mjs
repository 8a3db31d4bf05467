// App route figures, the grouped route list and the icon choice.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { APP_ICONS, appIconKey, routeIconKey } from '../src/format/app-icons.js';
import {
  groupRoutes,
  isRouteVisible,
  requestsText,
  routeActivityText,
  routeIdleText,
  routeListName,
  routeName,
  routeRate,
  routeState,
} from '../src/format/routes.js';

const NOW = 1_800_000_000;

test('state and visibility around 300 and 600 seconds', () => {
  const cases = [
    { ago: 0, state: 'active', visible: true },
    { ago: 299, state: 'active', visible: true },
    { ago: 300, state: 'connecting', visible: false },
    { ago: 301, state: 'connecting', visible: false },
    { ago: 599, state: 'connecting', visible: false },
    { ago: 600, state: 'inactive', visible: false },
  ];
  for (const { ago, state, visible } of cases) {
    const route = { last_seen_unix: NOW - ago, pinned: false };
    assert.equal(routeState(route, NOW), state, `${ago} s`);
    assert.equal(isRouteVisible(route, NOW), visible, `${ago} s`);
    assert.equal(isRouteVisible({ ...route, pinned: true }, NOW), true, `pinned at ${ago} s`);
  }
});

test('request rate per hour', () => {
  const cases = [
    // Seen for 3 minutes: the hours are floored at 0.1, so 10 requests read as 100 an hour.
    { name: 'young route', first: 180, requests: 10, rate: 100 },
    { name: 'two hours', first: 7200, requests: 5, rate: 3 },
    // Never below 1 once a request was made.
    { name: 'slow route', first: 3600 * 100, requests: 1, rate: 1 },
    { name: 'no requests', first: 180, requests: 0, rate: null },
  ];
  for (const { name, first, requests, rate } of cases) {
    assert.equal(routeRate({ first_seen_unix: NOW - first, request_count: requests }, NOW), rate, name);
  }
});

test("the Overview's activity: a rate in words, a single request as a count, none as null", () => {
  const cases = [
    { name: 'young route', first: 180, requests: 10, text: '100 requests/hr' },
    // One request gives no rate: the floored hours would make it ten an hour.
    { name: 'first request just now', first: 0, requests: 1, text: '1 request' },
    { name: 'one request long ago', first: 3600 * 100, requests: 1, text: '1 request' },
    { name: 'slow route', first: 3600 * 100, requests: 2, text: '1 request/hr' },
    { name: 'no requests', first: 180, requests: 0, text: null },
  ];
  for (const { name, first, requests, text } of cases) {
    assert.equal(routeActivityText({ first_seen_unix: NOW - first, request_count: requests }, NOW), text, name);
  }
  assert.deepEqual([0, 1, 2].map(requestsText), ['0 requests', '1 request', '2 requests']);
});

test('idle time: one text for the list and the dialog, "under 1m" below a minute', () => {
  const cases = [
    [0, 'under 1m'],
    [59, 'under 1m'],
    [60, '1m'],
    [301, '5m'],
    // A clock behind the record reads as just seen.
    [-30, 'under 1m'],
  ];
  for (const [ago, text] of cases) assert.equal(routeIdleText({ last_seen_unix: NOW - ago }, NOW), text, `${ago} s`);
});

test('names fall back from the display name to the client name, then the id or "AI app"', () => {
  assert.equal(routeName({ display_name: 'Mine', client_name: 'cursor', app_id: 'r1' }), 'Mine');
  assert.equal(routeName({ display_name: '', client_name: 'cursor', app_id: 'r1' }), 'cursor');
  assert.equal(routeName({ app_id: 'r1' }), 'r1');
  assert.equal(routeListName({ app_id: 'r1' }), 'AI app');
});

test('route list: hidden idle routes, groups by name, pinned then newest, newest group first', () => {
  const routes = [
    { app_id: 'old-pinned', display_name: 'Cursor', pinned: true, last_seen_unix: NOW - 4000 },
    { app_id: 'hidden', display_name: 'Hidden', pinned: false, last_seen_unix: NOW - 301 },
    { app_id: 'claude-a', client_name: 'claude-ai', pinned: false, last_seen_unix: NOW - 50 },
    { app_id: 'cursor-new', display_name: 'Cursor', pinned: false, last_seen_unix: NOW - 5 },
    { app_id: 'cursor-mid', display_name: 'Cursor', pinned: false, last_seen_unix: NOW - 20 },
    { app_id: 'anon', pinned: true, last_seen_unix: NOW - 100 },
  ];
  const groups = groupRoutes(routes, NOW).map((group) => [group.name, group.routes.map((r) => r.app_id)]);
  assert.deepEqual(groups, [
    ['Cursor', ['old-pinned', 'cursor-new', 'cursor-mid']],
    ['claude-ai', ['claude-a']],
    ['AI app', ['anon']],
  ]);
  assert.deepEqual(groupRoutes([], NOW), []);
  assert.deepEqual(groupRoutes(undefined, NOW), []);
});

test('icon choice: first matching rule wins', () => {
  const cases = [
    ['Cursor', 'cursor'],
    ['claude-code', 'claude-code'],
    ['ClaudeCode', 'claude-code'],
    ['code by claude', 'claude-code'],
    ['Claude Desktop', 'claude'],
    ['anthropic-client', 'claude'],
    ['Windsurf', 'windsurf'],
    ['cascade', 'windsurf'],
    ['Visual Studio Code (vscode)', 'vscode'],
    ['GitHub Copilot', 'vscode'],
    ['Gemini', 'gemini'],
    ['gemini-cli', 'gemini-cli'],
    ['opencode', 'opencode'],
    ['codex-mcp-client', 'openai'],
    ['OpenAI', 'openai'],
    ['ChatGPT', 'openai'],
    ['GPT', 'openai'],
    // "gpt" counts only as the whole name.
    ['gpt-tool', 'terminal'],
    ['Hermes Agent', 'hermes'],
    ['nous', 'hermes'],
    ['grok', 'grok'],
    ['xai-cli', 'grok'],
    // "cursor" comes first even when a later rule also matches.
    ['cursor for claude', 'cursor'],
    ['my-tool', 'terminal'],
    ['', 'terminal'],
  ];
  for (const [name, key] of cases) assert.equal(appIconKey(name), key, name);
  for (const key of new Set(cases.map(([, k]) => k))) assert.match(APP_ICONS[key], /^<svg /, key);
});

test('a route icon comes from the client name, else the route id', () => {
  assert.equal(routeIconKey({ client_name: 'windsurf', app_id: 'claude-1' }), 'windsurf');
  assert.equal(routeIconKey({ client_name: '', app_id: 'claude-1' }), 'claude');
});
