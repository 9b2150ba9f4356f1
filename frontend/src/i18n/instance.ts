import i18next from 'i18next';

/** The application's one translation instance (initialised at start-up). */
export const i18n = i18next.createInstance();
