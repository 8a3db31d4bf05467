// Icons of the assistant applications, chosen from a route's client name. The artwork is the
// page's own: a tile in each application's colour with a simple mark, not the makers' logos.

function tile(color, mark) {
  return (
    `<svg class="app-icon-svg" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">` +
    `<rect x="1" y="1" width="22" height="22" rx="6" fill="${color}"/>${mark}</svg>`
  );
}

const STROKE = 'fill="none" stroke="#fff" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"';

export const APP_ICONS = Object.freeze({
  cursor: tile('#1f2430', `<path d="M8 6l9 6-4 1-2 4z" ${STROKE}/>`),
  'claude-code': tile('#b8603e', `<path d="M9 8l-3 4 3 4M15 8l3 4-3 4" ${STROKE}/>`),
  claude: tile('#c96f4a', `<path d="M12 5v14M5 12h14M7 7l10 10M17 7L7 17" ${STROKE}/>`),
  windsurf: tile('#0f766e', `<path d="M5 15c3-5 6-7 14-8-3 3-5 7-6 11z" ${STROKE}/>`),
  vscode: tile('#1f6fd1', `<path d="M16 5v14L7 12zM7 9l-2 3 2 3" ${STROKE}/>`),
  gemini: tile('#4f5fd6', `<path d="M12 4c1 4 4 7 8 8-4 1-7 4-8 8-1-4-4-7-8-8 4-1 7-4 8-8z" ${STROKE}/>`),
  'gemini-cli': tile('#3b46a8', `<path d="M6 8l4 4-4 4M12 16h6" ${STROKE}/>`),
  opencode: tile('#334155', `<rect x="7" y="7" width="10" height="10" rx="1.5" ${STROKE}/>`),
  openai: tile('#10a37f', `<circle cx="12" cy="12" r="6" ${STROKE}/><path d="M12 6v12M6.8 9l10.4 6M6.8 15l10.4-6" ${STROKE}/>`),
  hermes: tile('#7c3aed', `<path d="M8 6v12M16 6v12M8 12h8" ${STROKE}/>`),
  grok: tile('#111827', `<path d="M7 7l10 10M17 7L7 17" ${STROKE}/>`),
  terminal: tile('#2a3040', `<path d="M7 9l3 3-3 3M12 15h5" ${STROKE}/>`),
});

// The icon key for an application name: lower-cased substring tests, the first match wins.
export function appIconKey(name) {
  const text = String(name ?? '').toLowerCase();
  const has = (part) => text.includes(part);
  if (has('cursor')) return 'cursor';
  if (has('claudecode') || (has('claude') && has('code'))) return 'claude-code';
  if (has('claude') || has('anthropic')) return 'claude';
  if (has('windsurf') || has('cascade')) return 'windsurf';
  if (has('vscode') || has('copilot')) return 'vscode';
  if (has('gemini')) return has('cli') ? 'gemini-cli' : 'gemini';
  if (has('opencode')) return 'opencode';
  if (has('codex') || has('openai') || has('chatgpt') || text === 'gpt') return 'openai';
  if (has('hermes') || has('nous')) return 'hermes';
  if (has('grok') || has('xai')) return 'grok';
  return 'terminal';
}

// A route's icon comes from the name its client announced, else from its route id.
export function routeIconKey(route) {
  return appIconKey(route?.client_name || route?.app_id);
}

export function routeIcon(route) {
  return APP_ICONS[routeIconKey(route)];
}
