// What the page shows about an app route (one assistant application's binding), worked out from
// the route record and the current time in Unix seconds.

export const ACTIVE_SECONDS = 300;
export const CONNECTING_SECONDS = 600;

function seconds(value) {
  const number = Number(value);
  return Number.isFinite(number) ? number : 0;
}

function ageSeconds(route, nowSeconds) {
  return nowSeconds - seconds(route.last_seen_unix);
}

// The name of a route in the Overview table and its dialogs.
export function routeName(route) {
  return route.display_name || route.client_name || route.app_id || '';
}

// The name of a route in the grouped route list, which never shows a bare route id.
export function routeListName(route) {
  return route.display_name || route.client_name || 'AI app';
}

// `active`, `connecting` or `inactive`.
export function routeState(route, nowSeconds) {
  const age = ageSeconds(route, nowSeconds);
  if (age < ACTIVE_SECONDS) return 'active';
  if (age < CONNECTING_SECONDS) return 'connecting';
  return 'inactive';
}

// Requests per hour since the route was first seen, or null when it made none. A route seen for
// only a few minutes counts as seen for six, so a burst does not read as thousands an hour.
export function routeRate(route, nowSeconds) {
  const requests = seconds(route.request_count);
  if (requests <= 0) return null;
  const hours = Math.max(0.1, (nowSeconds - seconds(route.first_seen_unix)) / 3600);
  return Math.max(1, Math.round(requests / hours));
}

// Whole minutes since the route was last seen (0 for a route seen less than a minute ago).
export function routeIdleMinutes(route, nowSeconds) {
  return Math.max(0, Math.floor(ageSeconds(route, nowSeconds) / 60));
}

// The idle time as the route list and the options dialog both show it.
export function routeIdleText(route, nowSeconds) {
  const minutes = routeIdleMinutes(route, nowSeconds);
  return minutes === 0 ? 'under 1m' : `${minutes}m`;
}

export function requestsText(count) {
  return `${count} ${count === 1 ? 'request' : 'requests'}`;
}

// The Overview's activity: the rate, or the count while a single request gives no rate (one
// request in the first six minutes would read as ten an hour); null without requests.
export function routeActivityText(route, nowSeconds) {
  const rate = routeRate(route, nowSeconds);
  if (rate === null) return null;
  if (seconds(route.request_count) === 1) return requestsText(1);
  return `${rate} ${rate === 1 ? 'request' : 'requests'}/hr`;
}

export function isRouteVisible(route, nowSeconds) {
  return Boolean(route.pinned) || ageSeconds(route, nowSeconds) < ACTIVE_SECONDS;
}

// The visible routes grouped by their list name: pinned routes first in a group, then the most
// recently seen; the group with the most recently seen route first. Ties keep the status's order.
export function groupRoutes(routes, nowSeconds) {
  const groups = new Map();
  for (const route of Array.isArray(routes) ? routes : []) {
    if (!isRouteVisible(route, nowSeconds)) continue;
    const name = routeListName(route);
    if (!groups.has(name)) groups.set(name, []);
    groups.get(name).push(route);
  }
  const newest = (list) => Math.max(...list.map((route) => seconds(route.last_seen_unix)));
  return [...groups]
    .map(([name, list]) => ({
      name,
      routes: list.sort(
        (a, b) =>
          Number(Boolean(b.pinned)) - Number(Boolean(a.pinned)) ||
          seconds(b.last_seen_unix) - seconds(a.last_seen_unix),
      ),
    }))
    .sort((a, b) => newest(b.routes) - newest(a.routes));
}
