// Addresses fixed by the product build. The page build replaces this module with one generated
// from the build settings the native side is built with (VELMOR_SUPPORT_EMAIL,
// VELMOR_OPENCODE_SCHEMA_URL, VELMOR_DEFAULT_GATEWAY_URL) and from the page's own
// VELMOR_SERVICE_PROVIDER; the values here are those settings' defaults, for the unbuilt source
// tree.

// The maker's support mailbox, named by the data-request texts.
export const SUPPORT_EMAIL = 'support@velmor.invalid';
// OpenCode's published configuration schema, named by the `$schema` member of its entry.
export const OPENCODE_SCHEMA_URL = 'https://opencode.ai/config.json';
// The built-in service address, shown when the status names no gateway.
export const DEFAULT_GATEWAY_URL = 'https://apigateway.velmor.invalid';
// Who provides the service, as the terms and the privacy policy name them.
export const SERVICE_PROVIDER = 'the Velmorix project';
