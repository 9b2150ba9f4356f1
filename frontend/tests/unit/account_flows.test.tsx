import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RECENT_EMAILS_KEY } from '../../src/account/account_rules';
import { AccountState, SIGNED_OUT } from '../../src/account/account_state';
import { autoDialogMark } from '../../src/account/auto_dialog';
import { CodeSender } from '../../src/account/code_sender';
import { WechatDialog } from '../../src/account/WechatDialog';
import { WechatLogin } from '../../src/account/wechat_login';
import type { MockHandler, MockTransport } from '../../src/bridge/bridge';
import ProfilePage from '../../src/pages/ProfilePage';
import { toast, useToastStore } from '../../src/services/toast';
import { deferred, renderAt, settle, unmount } from './render';
import { translationsIn, useMock } from './setup';

const SECRET_EMAIL = 'secret.person@example.com';
const SECRET_CODE = '918273';
const POLL_SECRET = 'poll-secret-5f1e';
const BIND_TOKEN = 'bind-token-77aa';
const AUTHORIZE_URL = 'https://open.example.com/connect/qrconnect?appid=wxapp&scope=snsapi_login&redirect_uri=https%3A%2F%2Fcb.example.com&state=s-1';
const START = { authorizeUrl: AUTHORIZE_URL, state: 's-1', pollSecret: POLL_SECRET };

// Every toast shown, in order; and every log line the page wrote.
let toasts: string[] = [];
let logs: unknown[] = [];
let stopToasts: () => void = () => undefined;
let mock: MockTransport;

function install(handlers: Record<string, MockHandler>): MockTransport {
  mock = useMock({
    'plugin:log|log': (args) => {
      logs.push(args);
      return null;
    },
    ...handlers,
  });
  return mock;
}
const callsOf = (cmd: string) => mock.calls.filter((c) => c.cmd === cmd);
const fail = (code: string, message = 'm') => () => {
  throw { code, message };
};

beforeEach(async () => {
  await translationsIn('en');
  toast.dismiss();
  toasts = [];
  logs = [];
  stopToasts = useToastStore.subscribe((s) => {
    if (s.current) toasts.push(`${s.current.kind}: ${s.current.message}`);
  });
  localStorage.clear();
  autoDialogMark.closed = false;
});
afterEach(async () => {
  stopToasts();
  await unmount();
  vi.useRealTimers();
  // No log line may carry what the user typed or the session's secrets.
  const text = JSON.stringify(logs);
  for (const secret of [SECRET_EMAIL, SECRET_CODE, POLL_SECRET, BIND_TOKEN, AUTHORIZE_URL, 'open.example.com']) {
    expect(text).not.toContain(secret);
  }
});

describe('code sender', () => {
  beforeEach(() => vi.useFakeTimers());

  it('counts 60 seconds on the button, refuses a send during them and reads "Send code" after', async () => {
    install({ send_email_code: () => null });
    const sender = new CodeSender();
    const labels = () => CodeSender.label(sender.snapshot());
    expect(labels()).toBe('Send code');
    await sender.send(`  ${SECRET_EMAIL} `);
    expect(callsOf('send_email_code').map((c) => c.args)).toEqual([{ email: SECRET_EMAIL, locale: 'en' }]);
    expect(toasts).toEqual(['success: Verification code sent']);
    expect([labels(), sender.disabled]).toEqual(['Retry in 60s', true]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(labels()).toBe('Retry in 59s');
    await sender.send(SECRET_EMAIL);
    expect(callsOf('send_email_code')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(58_000);
    expect(labels()).toBe('Retry in 1s');
    await vi.advanceTimersByTimeAsync(1000);
    expect([labels(), sender.disabled]).toEqual(['Send code', false]);
    await sender.send(SECRET_EMAIL);
    expect(callsOf('send_email_code')).toHaveLength(2);
    sender.end();
  });

  it.each(['a@b', 'secret.person@example', '  '])('%j gets the invalid-address toast without a call', async (email) => {
    install({ send_email_code: () => null });
    const sender = new CodeSender();
    await sender.send(email);
    expect(mock.calls.filter((c) => c.cmd !== 'plugin:log|log')).toEqual([]);
    expect(toasts).toEqual(['error: Invalid email address']);
    expect(sender.snapshot()).toEqual({ sending: false, countdown: 0 });
  });

  it('a failed request starts no countdown, so the user may ask again at once', async () => {
    install({ send_email_code: fail('402002') });
    const sender = new CodeSender();
    await sender.send(SECRET_EMAIL);
    expect(toasts).toEqual(['error: Verification codes are being requested too frequently']);
    expect(sender.snapshot()).toEqual({ sending: false, countdown: 0 });
    await sender.send(SECRET_EMAIL);
    expect(callsOf('send_email_code')).toHaveLength(2);
  });
});

describe('account state', () => {
  it('a late read is dropped after leaving the page and after a newer read', async () => {
    const first = deferred<unknown>();
    let answer: () => unknown = () => first.promise;
    install({ has_access_token: () => answer(), get_user_info: () => ({ id: 'u', email: 'new@x.io' }) });
    const state = new AccountState();
    const older = state.readCache();
    answer = () => true;
    await state.readCache();
    expect(state.snapshot()).toEqual({ checking: false, loggedIn: true, user: { id: 'u', email: 'new@x.io' } });
    first.resolve(false);
    expect(await older).toEqual({ outcome: 'stale' });
    expect(state.snapshot().loggedIn).toBe(true);

    const late = deferred<unknown>();
    answer = () => late.promise;
    const running = state.reload();
    state.leave();
    late.resolve(false);
    await running;
    expect(state.snapshot().loggedIn).toBe(true);
    expect(toasts).toEqual([]);
  });

  it.each([
    ['a null sync signs out', () => null, { id: 'u', email: 'a@x.io' }, { ...SIGNED_OUT }, []],
    ['a sync answer replaces the cache', () => ({ id: 'u', email: 'b@x.io' }), { id: 'u', email: 'a@x.io' },
      { checking: false, loggedIn: true, user: { id: 'u', email: 'b@x.io' } }, []],
    ['a failed sync is quiet beside a cached profile', fail('401003'), { id: 'u', email: 'a@x.io' },
      { checking: false, loggedIn: true, user: { id: 'u', email: 'a@x.io' } }, []],
    ['a failed sync is shown without a cached profile', fail('401003'), null,
      { checking: false, loggedIn: true, user: null }, ["error: Couldn't connect to the server. Check your network and try again"]],
  ])('reload: %s', async (_name, sync, cached, expected, shown) => {
    install({ has_access_token: () => true, get_user_info: () => cached, sync_user_info: sync });
    const state = new AccountState();
    await state.reload();
    expect(state.snapshot()).toEqual(expected);
    expect(toasts).toEqual(shown);
  });

  it('reload: no token writes the signed-out value without asking for the profile', async () => {
    install({ has_access_token: () => false });
    const state = new AccountState();
    await state.reload();
    expect(state.snapshot()).toEqual(SIGNED_OUT);
    expect(mock.calls.map((c) => c.cmd)).toEqual(['has_access_token']);
  });

  it('a failed cache read ends checking, keeps the rest and is shown', async () => {
    install({ has_access_token: fail('402010') });
    const state = new AccountState();
    await state.reload();
    expect(state.snapshot()).toEqual({ checking: false, loggedIn: false, user: null });
    expect(toasts).toEqual(["error: Couldn't read or save your sign-in information"]);
  });

  it('login sends trimmed texts, remembers the address first and signs in; a failure keeps nothing', async () => {
    localStorage.setItem(RECENT_EMAILS_KEY, JSON.stringify(['old@x.io', SECRET_EMAIL]));
    install({
      email_login: fail('402006'),
      has_access_token: () => true,
      get_user_info: () => null,
      sync_user_info: () => ({ id: 'u', email: SECRET_EMAIL }),
    });
    const state = new AccountState();
    expect(await state.login(` ${SECRET_EMAIL} `, ` ${SECRET_CODE} `)).toBe(false);
    expect(toasts).toEqual(['error: The verification code is incorrect']);
    expect(JSON.parse(localStorage.getItem(RECENT_EMAILS_KEY)!)).toEqual(['old@x.io', SECRET_EMAIL]);

    mock.on('email_login', () => ({ isLoggedIn: true }));
    expect(await state.login(` ${SECRET_EMAIL} `, ` ${SECRET_CODE} `)).toBe(true);
    expect(callsOf('email_login').at(-1)!.args).toEqual({ email: SECRET_EMAIL, code: SECRET_CODE });
    expect(JSON.parse(localStorage.getItem(RECENT_EMAILS_KEY)!)).toEqual([SECRET_EMAIL, 'old@x.io']);
    expect(toasts.at(-1)).toBe('success: Signed in');
    expect(state.snapshot()).toEqual({ checking: false, loggedIn: true, user: { id: 'u', email: SECRET_EMAIL } });
  });

  it('logout: a failure is shown and keeps the account; success signs out', async () => {
    install({ has_access_token: () => true, get_user_info: () => ({ id: 'u' }), logout: fail('400001') });
    const state = new AccountState();
    await state.readCache();
    expect(await state.logout()).toBe(false);
    expect(state.snapshot().loggedIn).toBe(true);
    mock.on('logout', () => null);
    expect(await state.logout()).toBe(true);
    expect(state.snapshot()).toEqual(SIGNED_OUT);
    expect(toasts).toEqual(['error: File read or write failed', 'success: Signed out']);
  });
});

describe('WeChat sign-in session', () => {
  beforeEach(() => vi.useFakeTimers());

  function session(handlers: Record<string, MockHandler>) {
    install({ external_login_start: () => START, 'plugin:opener|open_url': () => null, ...handlers });
    const hooks = { onSignedIn: vi.fn(), onDone: vi.fn() };
    const login = new WechatLogin(hooks);
    return { login, hooks, view: () => login.snapshot().view.kind };
  }
  const polls = () => callsOf('external_login_poll').length;

  it('polls 1500 ms after the start and after each PENDING, with the session state and secret', async () => {
    const { login, view } = session({ external_login_poll: () => ({ status: 'PENDING' }) });
    await login.start();
    expect(view()).toBe('authorizing');
    await vi.advanceTimersByTimeAsync(1499);
    expect(polls()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(callsOf('external_login_poll')[0].args).toEqual({ provider: 'wechat', loginState: 's-1', pollSecret: POLL_SECRET });
    await vi.advanceTimersByTimeAsync(1500);
    expect(polls()).toBe(2);
    login.end();
    await vi.advanceTimersByTimeAsync(6000);
    expect(polls()).toBe(2);
  });

  it('nine transport failures in a row are retried, the tenth fails; an answer in between resets the count', async () => {
    let answers: (() => unknown)[] = [...Array(9).fill(fail('401003')), () => ({ status: 'PENDING' }), ...Array(9).fill(fail('401003'))];
    const { login, view } = session({ external_login_poll: () => (answers.shift() ?? fail('401003'))() });
    await login.start();
    await vi.advanceTimersByTimeAsync(1500 * 19);
    expect([polls(), view(), toasts]).toEqual([19, 'authorizing', []]);
    await vi.advanceTimersByTimeAsync(1500);
    expect([polls(), view()]).toEqual([20, 'failed']);
    expect(toasts).toEqual(["error: Couldn't connect to the server. Check your network and try again"]);
    await vi.advanceTimersByTimeAsync(4500);
    expect(polls()).toBe(20);
    answers = [];
  });

  it.each([
    ['EXPIRED', { status: 'EXPIRED' }, []],
    ['FAILED', { status: 'FAILED' }, ["error: Authorization didn't complete. Please try again."]],
    ['an unknown status', { status: 'LATER' }, ["error: Authorization didn't complete. Please try again."]],
    ['another failure', fail('401004'), ['error: The server sent an unexpected response. Please try again later']],
  ])('%s ends in the failed state', async (_name, answer, shown) => {
    const { login, view } = session({ external_login_poll: typeof answer === 'function' ? answer : () => answer });
    await login.start();
    await vi.advanceTimersByTimeAsync(1500);
    expect(view()).toBe('failed');
    expect(toasts).toEqual(shown);
  });

  it('SUCCESS signs in and closes; BIND_REQUIRED without a token gives an empty one', async () => {
    const ok = session({ external_login_poll: () => ({ status: 'SUCCESS' }) });
    await ok.login.start();
    await vi.advanceTimersByTimeAsync(1500);
    expect(ok.hooks.onSignedIn).toHaveBeenCalledTimes(1);
    expect(ok.hooks.onDone).toHaveBeenCalledTimes(1);
    expect(toasts).toEqual(['success: Signed in']);

    const bind = session({ external_login_poll: () => ({ status: 'BIND_REQUIRED', avatarUrl: 'https://img.example.com/a.png' }) });
    await bind.login.start();
    await vi.advanceTimersByTimeAsync(1500);
    expect(bind.login.snapshot().view).toEqual({ kind: 'bind', bindToken: '', avatarUrl: 'https://img.example.com/a.png' });
  });

  it('402017 from the register action starts a new session; another failure keeps the bind view', async () => {
    const { login, view } = session({
      external_login_poll: () => ({ status: 'BIND_REQUIRED', bindToken: BIND_TOKEN, avatarUrl: null }),
      external_login_register: fail('402016'),
    });
    await login.start();
    await vi.advanceTimersByTimeAsync(1500);
    await login.register();
    expect(callsOf('external_login_register')[0].args).toEqual({ provider: 'wechat', bindToken: BIND_TOKEN, avatarUrl: null });
    expect([view(), login.snapshot().busy, login.snapshot().attempt]).toEqual(['bind', false, 0]);
    mock.on('external_login_register', fail('402017'));
    await login.register();
    expect(toasts.at(-1)).toBe('error: Authorization expired. Sign in again');
    expect(login.snapshot().attempt).toBe(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(callsOf('external_login_start')).toHaveLength(2);
    expect(view()).toBe('authorizing');
  });

  it('binding an e-mail sends trimmed texts and signs in', async () => {
    const { login, hooks } = session({
      external_login_poll: () => ({ status: 'BIND_REQUIRED', bindToken: BIND_TOKEN, avatarUrl: 'https://img.example.com/a.png' }),
      external_login_bind_email: () => ({ isLoggedIn: true }),
    });
    await login.start();
    await vi.advanceTimersByTimeAsync(1500);
    await login.bindEmail(` ${SECRET_EMAIL} `, ` ${SECRET_CODE} `);
    expect(callsOf('external_login_bind_email')[0].args).toEqual({
      provider: 'wechat', bindToken: BIND_TOKEN, email: SECRET_EMAIL, code: SECRET_CODE, avatarUrl: 'https://img.example.com/a.png',
    });
    expect(hooks.onSignedIn).toHaveBeenCalledTimes(1);
  });

  it.each([
    [AUTHORIZE_URL, [AUTHORIZE_URL], []],
    ['javascript:alert(1)', [], ['error: The server sent an unexpected response. Please try again later']],
    ['file:///etc/passwd', [], ['error: The server sent an unexpected response. Please try again later']],
  ])('"Sign in in browser" opens %s only when it is http or https', async (url, opened, shown) => {
    const { login } = session({ external_login_start: () => ({ ...START, authorizeUrl: url }), external_login_poll: () => ({ status: 'PENDING' }) });
    await login.start();
    await login.openInBrowser();
    expect(callsOf('plugin:opener|open_url').map((c) => c.args.url)).toEqual(opened);
    expect(toasts).toEqual(shown);
    login.end();
  });

  it('a failed start shows its text and "Get a new QR code" starts again', async () => {
    const { login, view } = session({ external_login_start: fail('402016') });
    await login.start();
    expect([view(), toasts]).toEqual(['failed', ['error: This sign-in method is unavailable']]);
    mock.on('external_login_start', () => START);
    login.retry();
    await vi.advanceTimersByTimeAsync(0);
    expect([view(), login.snapshot().attempt]).toEqual(['authorizing', 1]);
    login.end();
  });
});

const press = async (key: string) => {
  await act(async () => {
    document.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
  });
};
const byTestId = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const click = async (el: HTMLElement | null) => {
  await act(async () => el!.click());
};

describe('WeChat dialog', () => {
  it('cannot be closed while an account action runs', async () => {
    const register = deferred<unknown>();
    install({
      external_login_start: () => START,
      external_login_poll: () => ({ status: 'BIND_REQUIRED', bindToken: BIND_TOKEN }),
      external_login_register: () => register.promise,
    });
    vi.useFakeTimers();
    const onClose = vi.fn();
    const onSignedIn = vi.fn();
    await renderAt(<WechatDialog automatic={false} onSignedIn={onSignedIn} onClose={onClose} />);
    await act(async () => await vi.advanceTimersByTimeAsync(1500));
    expect(byTestId('wechat-dialog')!.dataset.state).toBe('bind');
    await click(byTestId('wechat-continue'));
    await press('Escape');
    await act(async () => byTestId('modal-backdrop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(onClose).not.toHaveBeenCalled();
    register.resolve({ isLoggedIn: true });
    await act(async () => await vi.advanceTimersByTimeAsync(0));
    expect([onSignedIn.mock.calls.length, onClose.mock.calls.length]).toEqual([1, 1]);
  });
});

describe('profile page', () => {
  const signedOut = { has_access_token: () => false, get_usage_stats: () => ({ file_count: 3, file_duration_ms: 90 * 60_000, recording_count: 1, recording_duration_ms: 59_999 }) };

  const visit = async (handlers: Record<string, MockHandler>) => {
    install({ external_login_start: () => START, external_login_poll: () => ({ status: 'PENDING' }), ...handlers });
    await renderAt(<ProfilePage />, '/profile');
    await settle();
  };

  it.each([
    ['signed out, no recent e-mail', {}, null, true],
    ['signed in', { has_access_token: () => true, get_user_info: () => ({ id: 'u', email: 'a@x.io' }), sync_user_info: () => ({ id: 'u', email: 'a@x.io' }) }, null, false],
    ['a recent e-mail stored', {}, '["a@x.io"]', false],
  ])('the automatic dialog: %s → opens %s', async (_name, extra, recent, opens) => {
    if (recent) localStorage.setItem(RECENT_EMAILS_KEY, recent);
    await visit({ ...signedOut, ...extra });
    expect(byTestId('wechat-dialog') !== null).toBe(opens);
  });

  it('once closed, later visits in the same run do not open it by itself', async () => {
    await visit(signedOut);
    expect(byTestId('wechat-use-email')).not.toBeNull();
    await click(byTestId('wechat-use-email'));
    expect(byTestId('wechat-dialog')).toBeNull();
    expect(autoDialogMark.closed).toBe(true);
    await unmount();
    await visit(signedOut);
    expect(byTestId('sign-in-form')).not.toBeNull();
    expect(byTestId('wechat-dialog')).toBeNull();
    // Opened by the user it offers no e-mail button.
    await click(byTestId('wechat-button'));
    await settle();
    expect(byTestId('wechat-dialog')).not.toBeNull();
    expect(byTestId('wechat-use-email')).toBeNull();
  });

  it('the sign-in form: recent address first, suggestions, Sign in only with a valid code', async () => {
    localStorage.setItem(RECENT_EMAILS_KEY, JSON.stringify(['b@x.io', 'c@x.io']));
    await visit(signedOut);
    const email = byTestId('email-input') as HTMLInputElement;
    expect(email.value).toBe('b@x.io');
    expect(email.getAttribute('list')).toBe('recent-login-emails');
    expect([...document.querySelectorAll('#recent-login-emails option')].map((o) => (o as HTMLOptionElement).value)).toEqual(['b@x.io', 'c@x.io']);
    const code = byTestId('code-input') as HTMLInputElement;
    expect(code.autocomplete).toBe('one-time-code');
    const submit = byTestId('sign-in-submit') as HTMLButtonElement;
    for (const [typed, enabled] of [['12345', false], ['1234567', false], [' 123456 ', true]] as const) {
      await act(async () => {
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
        setter.call(code, typed);
        code.dispatchEvent(new Event('input', { bubbles: true }));
      });
      expect(submit.disabled).toBe(!enabled);
    }
  });

  const type = async (el: HTMLInputElement, text: string) => {
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(el, text);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const enter = async (el: HTMLElement) => {
    await act(async () => {
      el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await settle();
  };

  it('Enter with an empty field asks for both; a failed sign-in keeps the fields, a good one shows the profile', async () => {
    localStorage.setItem(RECENT_EMAILS_KEY, JSON.stringify(['x@x.io']));
    await visit({ ...signedOut, email_login: fail('402006') });
    const email = byTestId('email-input') as HTMLInputElement;
    const code = byTestId('code-input') as HTMLInputElement;
    await enter(code);
    expect(toasts).toEqual(['error: Enter your email address and verification code']);
    await type(email, ` ${SECRET_EMAIL} `);
    await type(code, SECRET_CODE);
    await enter(code);
    expect(toasts.at(-1)).toBe('error: The verification code is incorrect');
    expect([email.value.trim(), code.value]).toEqual([SECRET_EMAIL, SECRET_CODE]);
    mock.on('email_login', () => ({ isLoggedIn: true }));
    mock.on('has_access_token', () => true);
    mock.on('get_user_info', () => ({ id: 'u', email: SECRET_EMAIL }));
    mock.on('sync_user_info', () => ({ id: 'u', email: SECRET_EMAIL }));
    mock.on('account_avatar', () => null);
    await act(async () => (byTestId('sign-in-submit') as HTMLButtonElement).click());
    await settle();
    expect(byTestId('display-name')!.textContent).toBe(SECRET_EMAIL);
    expect(callsOf('email_login').at(-1)!.args).toEqual({ email: SECRET_EMAIL, code: SECRET_CODE });
  });

  it('signing out asks with the sign-out labels and shows the form again', async () => {
    await visit({
      ...signedOut,
      has_access_token: () => true,
      get_user_info: () => ({ id: 'u', email: 'a@x.io' }),
      sync_user_info: () => ({ id: 'u', email: 'a@x.io' }),
      account_avatar: () => null,
      'plugin:dialog|message': () => 'Sign out',
      logout: () => null,
    });
    await click(byTestId('sign-out'));
    await settle();
    expect(callsOf('plugin:dialog|message')[0].args).toMatchObject({
      message: 'Sign out of this account?', title: 'Sign out', kind: 'warning', okButtonLabel: 'Sign out', cancelButtonLabel: 'Cancel',
    });
    expect(byTestId('sign-in-form')).not.toBeNull();
    expect(toasts.at(-1)).toBe('success: Signed out');
    // Signed out on the page: the automatic dialog does not open until the next visit.
    expect(byTestId('wechat-dialog')).toBeNull();
  });

  it('the profile card: nickname with "Add email", no avatar address shows the person icon; usage texts', async () => {
    await visit({
      ...signedOut,
      has_access_token: () => true,
      get_user_info: () => ({ id: 'u', email: '', nickname: 'Ann' }),
      sync_user_info: () => ({ id: 'u', email: '', nickname: 'Ann' }),
      account_avatar: () => null,
    });
    expect(byTestId('display-name')!.textContent).toBe('Ann');
    expect(byTestId('add-email')).not.toBeNull();
    expect(byTestId('avatar')).toBeNull();
    expect(byTestId('usage-files')!.textContent).toBe('Files3 · 1 h 30 min');
    expect(byTestId('usage-recordings')!.textContent).toBe('Live recordings1 · 59 s');
  });

  it('the avatar is asked for without a referrer; the usage card hides when its read fails', async () => {
    await visit({
      has_access_token: () => true,
      get_user_info: () => ({ id: 'u', email: 'a@x.io' }),
      sync_user_info: () => ({ id: 'u', email: 'a@x.io' }),
      account_avatar: () => 'https://img.example.com/a.png',
      get_usage_stats: fail('410900'),
    });
    const img = byTestId('avatar') as HTMLImageElement;
    expect([img.getAttribute('src'), img.referrerPolicy]).toEqual(['https://img.example.com/a.png', 'no-referrer']);
    expect(byTestId('usage-card')).toBeNull();
    expect(toasts).toEqual([]);
  });
});
