// Values the page build writes in: the product version and the addresses of the two logos.

export const APP_VERSION = '__VELMOR_VERSION__';
export const LOGO_128 = new URL('__VELMOR_LOGO_128__', import.meta.url).href;
export const LOGO_512 = new URL('__VELMOR_LOGO_512__', import.meta.url).href;
