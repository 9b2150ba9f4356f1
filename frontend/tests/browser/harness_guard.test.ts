import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtempSync, rmSync, writeFileSync, readFileSync, realpathSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { browserTestsUnavailable, Harness } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED loopback harness tests: ${unavailable}`);

function raw(
  base: string,
  path: string,
  headers: Record<string, string>,
  body?: string,
): Promise<{ status: number; body: string }> {
  const url = new URL(path, base);
  return new Promise((ok, fail) => {
    const req = request(
      { host: url.hostname, port: url.port, path: url.pathname + url.search, method: body ? 'POST' : 'GET', headers },
      (res) => {
        let text = '';
        res.on('data', (d) => (text += String(d)));
        res.on('end', () => ok({ status: res.statusCode ?? 0, body: text }));
      },
    );
    req.on('error', fail);
    if (body) req.write(body);
    req.end();
  });
}

describe.skipIf(unavailable !== null)('loopback harness guards', () => {
  let h: Harness;
  beforeAll(async () => {
    h = await Harness.start({});
  });
  afterAll(async () => {
    await h?.stop();
  });

  const call = JSON.stringify({ cmd: 'get_ui_locale', args: {} });
  it.each([
    ['the right token, host and origin', (t: string, host: string) => ({ 'X-KV-Token': t, Host: host, Origin: `http://${host}` }), 200],
    ['the right token and host, no origin', (t: string, host: string) => ({ 'X-KV-Token': t, Host: host }), 200],
    ['no token', (_t: string, host: string) => ({ Host: host }), 401],
    ['a wrong token', (t: string, host: string) => ({ 'X-KV-Token': t.replace(/.$/, (c) => (c === '0' ? '1' : '0')), Host: host }), 401],
    ['a foreign host', (t: string, host: string) => ({ 'X-KV-Token': t, Host: host.replace('127.0.0.1', 'localhost') }), 403],
    ['a foreign origin', (t: string, host: string) => ({ 'X-KV-Token': t, Host: host, Origin: 'http://example.test' }), 403],
  ])('a call with %s answers %i', async (_name, headers, status) => {
    const host = new URL(h.base).host;
    const res = await raw(h.base, '/bridge/invoke', headers(h.token, host), call);
    expect(res.status).toBe(status);
    if (status === 200) expect(JSON.parse(res.body)).toEqual({ ok: true, value: 'system' });
  });

  it.each([
    ['/', 200],
    ['/index.html', 200],
    ['/../../etc/passwd', 404],
    ['/assets/../../CMakeLists.txt', 404],
    ['/missing.js', 404],
  ])('static path %s answers %i', async (path, status) => {
    const res = await raw(h.base, path, { Host: new URL(h.base).host });
    expect(res.status).toBe(status);
  });

  it.each([
    ['plugin:os|locale', 'en-US'],
    ['plugin:window|is_maximized', false],
  ])('shell service %s answers on the scripted ports', async (cmd, value) => {
    expect(await h.invoke(cmd)).toEqual({ ok: true, value });
  });

  it('refuses a shell service command the page may not use, as the shell does', async () => {
    expect(await h.invoke('plugin:fs|read_dir', { path: '/' })).toEqual({
      ok: false,
      error: 'Command plugin:fs|read_dir not allowed by ACL',
    });
  });

  it.each([
    ['an unknown command', 'no_such_command', {}, /^Command no_such_command not found$/],
    ['a malformed argument', 'set_ui_theme', { uiTheme: 'Dark' }, /^invalid args `uiTheme` for command `set_ui_theme`/],
    ['a missing argument', 'set_tray_menu_labels', { mainWindow: 'x' }, /^invalid args `quit` for command `set_tray_menu_labels`/],
  ])('the core rejects %s with its plain text', async (_name, cmd, args, text) => {
    const reply = await h.invoke(cmd, args);
    expect(reply.ok).toBe(false);
    expect(typeof reply.error).toBe('string');
    expect(reply.error).toMatch(text);
  });

  it('passes arguments that are not an object on to the core, which refuses them as the shell does', async () => {
    const headers = { 'X-KV-Token': h.token, Host: new URL(h.base).host, 'Content-Type': 'application/json' };
    for (const args of [[true], 'dark', 5, null]) {
      const res = await raw(h.base, '/bridge/invoke', headers, JSON.stringify({ cmd: 'set_ui_theme', args }));
      expect(res.status).toBe(200);
      expect(JSON.parse(res.body)).toEqual({
        ok: false,
        error: 'invalid args `uiTheme` for command `set_ui_theme`: command set_ui_theme missing required key uiTheme',
      });
    }
    const calls = await h.calls();
    expect(calls.slice(-4).map((c) => c.args)).toEqual([[true], 'dark', 5, null]);
  });

  it.each([
    ['a call', '/bridge/invoke', (deep: string) => `{"cmd":"set_ui_theme","args":{"uiTheme":${deep}}}`, 551],
    ['an emitted payload', '/harness/emit', (deep: string) => `{"event":"model://state-changed","payload":${deep}}`, 555],
  ])('refuses %s nested 100,000 levels deep with 400 and keeps serving', async (_name, path, body, column) => {
    const headers = { 'X-KV-Token': h.token, Host: new URL(h.base).host, 'Content-Type': 'application/json' };
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    const res = await raw(h.base, path, headers, body(deep));
    expect(res.status).toBe(400);
    expect(res.body).toBe(`recursion limit exceeded at line 1 column ${column}`);
    expect(await h.invoke('get_ui_locale')).toEqual({ ok: true, value: 'system' });
  });

  it('events sent through the core channel reach the page stream in order', async () => {
    const res = await fetch(`${h.base}/bridge/events?token=${h.token}`);
    const reader = res.body!.getReader();
    await h.emit('model://state-changed');
    await h.emit('ai-content://changed', { task_id: 't-1' });
    let text = '';
    while (!(text.match(/^data: /gm)?.length === 2)) {
      const { value, done } = await reader.read();
      if (done) break;
      text += new TextDecoder().decode(value);
    }
    await reader.cancel();
    const frames = [...text.matchAll(/^data: (.*)$/gm)].map((m) => JSON.parse(m[1]));
    expect(frames).toEqual([
      { event: 'model://state-changed', payload: null },
      { event: 'ai-content://changed', payload: { task_id: 't-1' } },
    ]);
  });

  it('scripted dialogs answer in order, admit what they answer, and record what they were asked', async () => {
    const dir = realpathSync(mkdtempSync(join(tmpdir(), 'kv-harness-')));
    try {
      const file = join(dir, 'a #1%.wav');
      writeFileSync(file, Buffer.from('0123456789'));
      await h.dialog({ open: [file] });
      const opened = await h.invoke('plugin:dialog|open', {
        options: { title: 'Pick', multiple: true, directory: false, filters: [{ name: 'Audio', extensions: ['wav'] }] },
      });
      expect(opened).toEqual({ ok: true, value: [file] });
      expect(await h.invoke('plugin:dialog|open', { options: { title: 'Again' } })).toEqual({ ok: true, value: null });
      await h.dialog({ save: join(dir, 'out.txt') });
      const target = (await h.invoke('plugin:dialog|save', { options: { title: 'Export', defaultPath: 'x.txt' } })).value as string;
      expect((await h.invoke('plugin:fs|write_file', { path: target, data: [104, 105], options: {} })).ok).toBe(true);
      expect(readFileSync(target, 'utf8')).toBe('hi');
      // A path no dialog gave stays out of reach.
      expect((await h.invoke('plugin:fs|exists', { path: join(dir, 'other.txt') })).ok).toBe(false);
      const record = await h.shell();
      expect(record.dialogs.map((d) => [d.kind, d.title])).toEqual([['open', 'Pick'], ['open', 'Again'], ['save', 'Export']]);
      expect(record.dialogs[0].filters).toEqual([{ name: 'Audio', extensions: ['wav'] }]);

      // The picked file plays through the local-file route with the scheme's rules.
      const get = (url: string, range?: string) => fetch(url, { headers: range ? { Range: range } : {} });
      const whole = await get(h.assetUrl(file));
      expect([whole.status, await whole.text()]).toEqual([200, '0123456789']);
      const part = await get(h.assetUrl(file), 'bytes=2-4');
      expect([part.status, part.headers.get('content-range'), await part.text()]).toEqual([206, 'bytes 2-4/10', '234']);
      expect((await get(h.assetUrl(file), 'bytes=50-')).status).toBe(416);
      expect((await get(h.assetUrl(target))).status).toBe(403);
      expect((await fetch(h.assetUrl(file).replace(/token=[^&]+/, 'token=0'))).status).toBe(401);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("reports the core's folders behind the token: settings.json is written in the data folder", async () => {
    expect((await raw(h.base, '/harness/folders', { Host: new URL(h.base).host })).status).toBe(401);
    const folders = await h.folders();
    expect(Object.keys(folders).sort()).toEqual(['config', 'data', 'documents', 'logs']);
    expect(folders.config).not.toBe(folders.data);
    expect((await h.invoke('set_ui_locale', { uiLocale: 'ko' })).ok).toBe(true);
    expect((await h.settingsFile()).general.ui_locale).toBe('ko');
    expect((await h.invoke('set_ui_locale', { uiLocale: 'system' })).ok).toBe(true);
  });

  it('reports every event the core sent behind the token', async () => {
    expect((await raw(h.base, '/harness/events', { Host: new URL(h.base).host })).status).toBe(401);
    await h.emit('model://state-changed', { reason: 'guard check' });
    expect(await h.events()).toContainEqual({ event: 'model://state-changed', payload: { reason: 'guard check' } });
  });

  it('notifications, clipboard texts and window states are recorded, not shown', async () => {
    await h.window({ visible: false, focused: false });
    expect(await h.invoke('plugin:window|is_visible', { label: 'main' })).toEqual({ ok: true, value: false });
    expect((await h.invoke('plugin:notification|notify', { options: { title: 'Kestrovale', body: 'done' } })).ok).toBe(true);
    expect((await h.invoke('plugin:clipboard-manager|write_text', { text: 'copied' })).ok).toBe(true);
    const record = await h.shell();
    expect(record.notifications).toEqual([{ title: 'Kestrovale', body: 'done' }]);
    expect(record.clipboard).toEqual(['copied']);
  });
});

describe.skipIf(unavailable !== null)('loopback harness stop', () => {
  it('answers a command still running in the core at once instead of waiting for it', async () => {
    // With no models and no reachable hub, a download keeps retrying for far longer than a stop may take.
    const h = await Harness.start({});
    try {
      const pending = h.invoke('download_model', { modelId: 'sensevoice-small', repair: false });
      await expect.poll(async () => (await h.calls()).some((c) => c.cmd === 'download_model')).toBe(true);
      await h.stop();
      const reply = await pending;
      expect(reply.ok).toBe(false);
      expect(reply.error).toBe('harness stopping: no answer from download_model');
    } finally {
      await h.stop();
    }
  });
});
