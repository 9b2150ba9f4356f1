import { beforeAll, describe, expect, it } from 'vitest';
import {
  AppCommandError,
  errorCode,
  errorText,
  invokeCommand,
  toAppCommandError,
} from '../../src/services/command';
import { i18n } from '../../src/i18n';
import { translationsIn, useMock } from './setup';

describe('errorText before the translations are ready', () => {
  it.each([
    ['nothing', undefined, 'Operation failed'],
    ['a coded error of an unknown code without message', { code: '499999' }, 'Operation failed'],
    ['a string rejection', 'invalid args', 'invalid args'],
    ['a known code', { code: '408006', message: '排队任务不能超过 512 个' }, '排队任务不能超过 512 个'],
  ])('%s', (_name, value, expected) => {
    expect(i18n.isInitialized).toBeFalsy();
    expect(errorText(value)).toBe(expected);
  });
});

describe('errorText', () => {
  beforeAll(async () => {
    useMock();
    await translationsIn('en');
  });

  it.each([
    ['a known code as text', { code: '408006', message: '排队任务不能超过 512 个' }, 'No more than 512 tasks can be queued'],
    ['a known code as a number', { code: 408006, message: 'x' }, 'No more than 512 tasks can be queued'],
    ['an AppCommandError', new AppCommandError('400001', '文件读写失败'), 'File read or write failed'],
    ['an unknown code with a message', { code: '499999', message: '  后端消息  ' }, '后端消息'],
    ['an unknown code with a blank message', { code: '499999', message: '   ' }, 'Operation failed'],
    ['an unknown code without message', { code: '499999' }, 'Operation failed'],
    ['a non-finite numeric code', { code: Number.NaN, message: 'text' }, 'Operation failed'],
    ['a string rejection', 'Command foo not found', 'Command foo not found'],
    ['a blank string', '  ', 'Operation failed'],
    ['an exception', new Error('boom'), 'boom'],
    ['an exception without message', new Error(''), 'Operation failed'],
    ['nothing', undefined, 'Operation failed'],
    ['null', null, 'Operation failed'],
    ['409009 and 409010 read alike', { code: '409010' }, 'Speech recognition failed'],
    ['417013 and 416007 read alike', { code: '417013' }, 'The AI response is invalid. Generate again.'],
  ])('%s', (_name, value, expected) => {
    expect(errorText(value)).toBe(expected);
  });

  it('uses the current language, and English for a key the language lacks', async () => {
    await translationsIn('ja');
    expect(errorText({ code: '408006' })).toBe('キューに追加できるタスクは 512 件までです');
    i18n.addResource('en', 'errors', '499998', 'Only in English');
    expect(errorText({ code: '499998', message: 'backend' })).toBe('Only in English');
    expect(errorText({ code: '499997', message: ' backend ' })).toBe('backend');
    i18n.removeResourceBundle('en', 'errors');
    i18n.addResourceBundle('en', 'errors', (await import('../../src/i18n/locales/en/errors.json')).default);
    await translationsIn('en');
  });
});

describe('toAppCommandError', () => {
  beforeAll(async () => {
    useMock();
    await translationsIn('en');
  });

  it.each([
    ['an object with a text code', { code: '410004', message: '转录结果不存在' }, '410004', '转录结果不存在'],
    ['an object with a numeric code', { code: 408006 }, '408006', undefined],
    ['an object with a non-text message', { code: '410004', message: 5 }, '410004', undefined],
    ['a plain text rejection', 'invalid args `taskId` for command `retry_task`', '400900', 'invalid args `taskId` for command `retry_task`'],
    ['an exception', new TypeError('bad'), '400900', 'bad'],
    ['nothing', undefined, '400900', 'Operation failed'],
  ])('%s', (_name, value, code, fallback) => {
    const e = toAppCommandError(value);
    expect(e).toBeInstanceOf(AppCommandError);
    expect(e.name).toBe('AppCommandError');
    expect(e.code).toBe(code);
    expect(e.fallbackMessage).toBe(fallback);
    expect(e.message).toBe(fallback ?? code);
    expect(String(e)).toBe(e.message);
  });

  it('returns an AppCommandError unchanged', () => {
    const e = new AppCommandError('412002', '设置写入失败');
    expect(toAppCommandError(e)).toBe(e);
  });
});

describe('invokeCommand', () => {
  it('resolves with the result and passes camelCase arguments through', async () => {
    const mock = useMock({ retry_task: (args) => ({ echoed: args.taskId }) });
    await expect(invokeCommand('retry_task', { taskId: 't1' })).resolves.toEqual({ echoed: 't1' });
    expect(mock.calls.at(-1)).toEqual({ cmd: 'retry_task', args: { taskId: 't1' } });
  });

  it.each([
    ['a coded rejection', { code: '408003', message: '任务不存在' }, '408003', 'Task does not exist'],
    ['a plain text rejection', 'invalid args `taskId` for command `retry_task`: missing', '400900', 'Internal system error'],
    ['an unknown command', undefined, '400900', 'Internal system error'],
  ])('rejects only with an AppCommandError: %s', async (_name, rejection, code, shown) => {
    const handlers: Record<string, () => never> =
      rejection === undefined ? {} : { retry_task: () => { throw rejection; } };
    useMock(handlers);
    const err = await invokeCommand('retry_task', { taskId: 't1' }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(AppCommandError);
    expect(errorCode(err)).toBe(code);
    expect(errorText(err)).toBe(shown);
  });
});

describe('errorCode', () => {
  it.each([
    [new AppCommandError('402011'), '402011'],
    [{ code: 415012 }, '415012'],
    [{ code: '415013', message: 'x' }, '415013'],
    ['415012', undefined],
    [new Error('x'), undefined],
    [null, undefined],
  ])('%o gives %s', (value, expected) => {
    expect(errorCode(value)).toBe(expected);
  });
});
