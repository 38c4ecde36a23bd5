// Permission keywords in bit order, as the server writes a user's
// "permissions" list.

export const Permissions = Object.freeze([
  ['logs-read', 0x4, 'Read logs'],
  ['users-read', 0x8, 'Read users'],
  ['users-write', 0x10, 'Change users'],
  ['engine-state-read', 0x20, 'Read engine state'],
  ['engine-state-write', 0x40, 'Start and stop the engine'],
  ['engine-configs-read', 0x80, 'Read engine configurations, back-test'],
  ['engine-configs-write', 0x100, 'Change engine configurations'],
  ['engine-cycles-read', 0x200, 'Read cycles'],
  ['exchange-orders-read', 0x400, 'Read orders'],
  ['exchange-orders-write', 0x800, 'Place orders'],
  ['exchange-live-data-read', 0x1000, 'Read market data'],
  ['exchange-configs-read', 0x2000, 'Read exchange configurations'],
  ['exchange-configs-write', 0x4000, 'Change exchange configurations'],
  ['exchange-identities-read', 0x8000, 'Read exchange identities'],
]);

export const PermissionKeywords = Permissions.map(([k]) => k);

export function can(user, ...keywords) {
  if (!user || !Array.isArray(user.permissions)) return false;
  return keywords.every((k) => user.permissions.includes(k));
}

export function canAny(user, ...keywords) {
  if (!user || !Array.isArray(user.permissions)) return false;
  return keywords.some((k) => user.permissions.includes(k));
}

// Sorts a keyword list into bit order, dropping unknown words.
export function normalizePermissions(list) {
  const set = new Set(list);
  return PermissionKeywords.filter((k) => set.has(k));
}
