// The maker's addresses, in one place: the contact dialog and the settings page's links use
// them. Reserved example names until the product has its own.
export const SITE_URL = 'https://kestrovale.example';
export const SUPPORT_EMAIL = 'support@kestrovale.example';

/** The about links of the settings page, in their order: the site's root and three pages. */
export const ABOUT_LINKS = [
  { key: 'website', path: '' },
  { key: 'privacy', path: 'privacy' },
  { key: 'terms', path: 'terms' },
  { key: 'changelog', path: 'changelog' },
] as const;

export const siteAddress = (path: string) => `${SITE_URL}/${path}`;
