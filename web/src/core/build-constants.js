// Addresses fixed by the product build. Kept in this one module so the page build can write it
// from the same settings as the native side.

// OpenCode's published configuration schema, named by the `$schema` member of its entry.
export const OPENCODE_SCHEMA_URL = 'https://opencode.ai/config.json';
