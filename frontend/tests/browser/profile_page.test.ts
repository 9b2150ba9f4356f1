import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { Browser, browserTestsUnavailable, Harness, toastsShown, waitForCall } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED profile page browser tests: ${unavailable}`);

const EMAIL = 'reader@example.com';
const CODE = '246810';
const USER_INFO = '/v1/users/info';
const userInfo = (fields: Record<string, unknown>) =>
  JSON.stringify({ code: '000000', message: 'ok', data: { id: 'user-1', phone: null, userType: 'FREE', ...fields } });
const envelope = (data: unknown) => JSON.stringify({ code: '000000', message: 'ok', data });

describe.skipIf(unavailable !== null)('profile page over the loopback bridge to the core and the fake vendor', () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;
  let origins: Set<string>;

  beforeAll(async () => {
    browser = await Browser.launch();
  });
  afterAll(async () => {
    await browser?.close();
  });
  beforeEach(async () => {
    harness = await Harness.start({ osLocale: 'en-US', fakeVendor: true, keyring: true, testModels: true });
    // testModels: the default model is ready, so the page starts no download from the real hub
    // (which would hold the harness's stop for the command's 30 s).
    // The WeChat session stays pending until a test says otherwise.
    await harness.vendorReply({ method: 'POST', path: '/v1/auth/wechat/web/sessions/st-1/poll', body: envelope({ status: 'PENDING' }) });
    page = await browser.open(harness);
    origins = new Set();
    page.on('request', (r) => origins.add(new URL(r.url()).origin));
    await waitForCall(harness, (c) => c.cmd === 'plugin:window|show');
  });
  afterEach(async () => {
    // The page reached no host but the harness and the fake vendor.
    const allowed = new Set([harness.base, new URL((await harness.vendor()).base).origin]);
    expect([...origins].filter((o) => !allowed.has(o))).toEqual([]);
    await page?.close();
    await harness?.stop();
  });

  const openProfile = async () => {
    await page.locator('[data-nav="/profile"]').click();
    await page.locator('[data-page="profile"]').waitFor();
  };
  const dataFile = async (name: string) => join((await harness.folders()).data, name);
  const requestsTo = async (path: string) => (await harness.vendor()).requests.filter((r) => r.path === path);

  it('e-mail code: the countdown runs, sign-in shows the synced e-mail, sign-out removes both files', async () => {
    await harness.vendorReply({ method: 'GET', path: USER_INFO, body: userInfo({ email: EMAIL, nickname: 'Reader' }) });
    await openProfile();
    // Signed out with no recent e-mail: the WeChat dialog opens by itself; the e-mail way closes it.
    await page.getByTestId('wechat-use-email').click();
    await page.getByTestId('sign-in-form').waitFor();

    await page.getByTestId('email-input').fill(` ${EMAIL} `);
    const send = page.getByTestId('send-code');
    await send.click();
    await expect.poll(() => send.innerText()).toMatch(/^Retry in (60|59)s$/);
    await expect.poll(() => send.innerText()).toMatch(/^Retry in 5\ds$/);
    expect(await send.isDisabled()).toBe(true);
    expect((await requestsTo('/v1/auth/send-email-code')).map((r) => JSON.parse(r.body))).toEqual([{ email: EMAIL, locale: 'en' }]);

    await page.getByTestId('code-input').fill(CODE);
    await page.getByTestId('sign-in-submit').click();
    await expect.poll(() => page.getByTestId('display-name').innerText()).toBe(EMAIL);
    expect(JSON.parse((await requestsTo('/v1/auth/email-login'))[0].body)).toMatchObject({ email: EMAIL, code: CODE });
    expect((await toastsShown(page)).map((t) => t.text)).toContain('Signed in');
    const tokenFile = await dataFile('access_token.json');
    const profileFile = await dataFile('user_info.json');
    await expect.poll(() => existsSync(profileFile)).toBe(true);
    expect(existsSync(tokenFile)).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem('recentLoginEmails'))).toBe(JSON.stringify([EMAIL]));

    await harness.dialog({ message: true });
    await page.getByTestId('sign-out').click();
    await page.getByTestId('sign-in-form').waitFor();
    expect([existsSync(tokenFile), existsSync(profileFile)]).toEqual([false, false]);
    const asked = (await harness.shell()).dialogs.filter((d) => d.kind === 'message');
    expect(asked.at(-1)).toMatchObject({ title: 'Sign out' });
    // The form starts from the e-mail just used.
    expect(await page.getByTestId('email-input').inputValue()).toBe(EMAIL);
  });

  it('WeChat: the provider page opens in the browser, the bind view, Continue signs in with the avatar; then an e-mail is added', async () => {
    const { base } = await harness.vendor();
    const avatarUrl = `${base}/avatar.png`;
    await harness.vendorReply({ method: 'GET', path: USER_INFO, body: userInfo({ email: null, nickname: 'Wei' }) });
    await openProfile();
    const dialog = page.getByTestId('wechat-dialog');
    await expect.poll(() => dialog.getAttribute('data-state')).toBe('authorizing');
    await page.getByTestId('wechat-open-browser').click();
    await expect.poll(async () => (await harness.shell()).urls).toEqual(['https://open.example/qr?s=abc']);
    const opened = (await harness.calls()).filter((c) => c.cmd === 'plugin:opener|open_url');
    expect(opened.map((c) => c.args)).toEqual([{ url: 'https://open.example/qr?s=abc' }]);

    await harness.vendorReply({
      method: 'POST',
      path: '/v1/auth/wechat/web/sessions/st-1/poll',
      body: envelope({ status: 'BIND_REQUIRED', bindToken: 'bt-1', avatarUrl }),
    });
    await page.getByTestId('wechat-bind').waitFor();
    await page.getByTestId('wechat-continue').click();
    await expect.poll(() => page.getByTestId('display-name').innerText()).toBe('Wei');
    expect(await dialog.count()).toBe(0);
    expect(JSON.parse((await requestsTo('/v1/auth/wechat/register'))[0].body)).toMatchObject({ bindToken: 'bt-1' });
    const avatar = page.getByTestId('avatar');
    expect(await avatar.getAttribute('src')).toBe(avatarUrl);
    await expect.poll(() => avatar.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(2);

    // The account has no e-mail: add one.
    await harness.vendorReply({ method: 'GET', path: USER_INFO, body: userInfo({ email: EMAIL, nickname: 'Wei' }) });
    await page.getByTestId('add-email').click();
    const add = page.getByTestId('add-email-dialog');
    expect(await add.getByTestId('email-input').evaluate((el) => el === document.activeElement)).toBe(true);
    await add.getByTestId('email-input').fill(EMAIL);
    await add.getByTestId('send-code').click();
    await expect.poll(() => add.getByTestId('send-code').innerText()).toMatch(/^Retry in \d+s$/);
    await add.getByTestId('code-input').fill(CODE);
    await add.getByTestId('email-form-submit').click();
    await expect.poll(() => page.getByTestId('display-name').innerText()).toBe(EMAIL);
    expect(JSON.parse((await requestsTo('/v1/users/email'))[0].body)).toEqual({ email: EMAIL, code: CODE });
    expect(await page.getByTestId('add-email').count()).toBe(0);
    expect((await toastsShown(page)).map((t) => t.text)).toContain('Email added');
  });

  it("the usage card shows the counts in the core's database", async () => {
    // Counters as the history keeps them, written into the real database beside the running core.
    const db = await dataFile('kestrovale.db');
    execFileSync('/usr/bin/python3', ['-c', [
      'import sqlite3, sys',
      'c = sqlite3.connect(sys.argv[1], timeout=30)',
      "c.execute(\"UPDATE usage_stats SET count = 12345, duration_ms = 90060000 WHERE source = 'file'\")",
      "c.execute(\"UPDATE usage_stats SET count = 2, duration_ms = 59999 WHERE source = 'recording'\")",
      'c.commit()',
    ].join('\n'), db]);
    await openProfile();
    await page.getByTestId('usage-card').waitFor();
    expect(await page.getByTestId('usage-files').innerText()).toMatch(/^Files\s+12,345 · 1 d 1 h$/);
    expect(await page.getByTestId('usage-recordings').innerText()).toMatch(/^Live recordings\s+2 · 59 s$/);
  });
});
