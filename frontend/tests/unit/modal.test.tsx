import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { act, useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { Modal } from '../../src/components/Modal';
import { translationsIn, useMock } from './setup';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

function Harness({ onClose }: { onClose: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <div>
      <button id="opener" onClick={() => setOpen(true)}>open</button>
      <Modal open={open} title="Dialog" onClose={() => { onClose(); setOpen(false); }}>
        <input id="text" />
        <button id="disabled" disabled>disabled</button>
        <input id="r1" type="radio" name="r" />
        <input id="r2" type="radio" name="r" defaultChecked />
        <a id="link" href="https://example.test">link</a>
        <button id="ok">ok</button>
      </Modal>
    </div>
  );
}

async function mount(onClose = vi.fn()) {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<Harness onClose={onClose} />));
  const opener = document.getElementById('opener') as HTMLButtonElement;
  opener.focus();
  await act(async () => opener.click());
  return { opener, onClose };
}

function press(key: string, shiftKey = false) {
  document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }));
}

const active = () => (document.activeElement as HTMLElement | null)?.id || document.activeElement?.getAttribute('aria-label');

describe('Modal', () => {
  beforeAll(async () => {
    useMock();
    await translationsIn('en');
  });
  afterEach(async () => {
    await act(async () => root?.unmount());
    host?.remove();
  });

  it('moves focus to its first button and cycles Tab among enabled, checked and focusable elements', async () => {
    await mount();
    // The close button comes first.
    expect(active()).toBe('Close');
    const forward: string[] = [];
    for (let i = 0; i < 5; i++) {
      await act(async () => press('Tab'));
      forward.push(active()!);
    }
    expect(forward).toEqual(['text', 'r2', 'link', 'ok', 'Close']);
    const backward: string[] = [];
    for (let i = 0; i < 2; i++) {
      await act(async () => press('Tab', true));
      backward.push(active()!);
    }
    expect(backward).toEqual(['ok', 'link']);
  });

  it.each([
    ['Escape', async () => press('Escape')],
    ['a press on the backdrop', async () => {
      const backdrop = document.querySelector('[data-testid="modal-backdrop"]')!;
      backdrop.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    }],
    ['the close button', async () => (document.querySelector('[aria-label="Close"]') as HTMLButtonElement).click()],
  ])('closes on %s and gives focus back', async (_name, close) => {
    const { opener, onClose } = await mount();
    await act(close);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('a press inside the box does not close it', async () => {
    const { onClose } = await mount();
    await act(async () => document.getElementById('text')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(onClose).not.toHaveBeenCalled();
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
  });
});
