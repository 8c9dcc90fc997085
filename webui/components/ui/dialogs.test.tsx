import { act, fireEvent } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { askConfirm } from './confirm';
import { showModal } from './modal';

// React warns unless the test environment declares act support.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

async function flush() {
  await act(async () => {});
}

const buttonWithText = (text: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === text)!;

afterEach(() => {
  document.body.innerHTML = '';
});

describe('askConfirm', () => {
  it.each([
    ['确认', true],
    ['取消', false],
  ])('"%s" resolves %s and removes the dialog', async (label, expected) => {
    let answer: Promise<boolean> = Promise.resolve(!expected);
    await act(async () => {
      answer = askConfirm('确认清除指令数据？');
    });
    expect(document.querySelector('.modal-mask .modal-title')?.textContent).toBe('确认');
    expect(document.querySelector('.modal-content')?.textContent).toBe('确认清除指令数据？');
    expect(document.activeElement).toBe(buttonWithText('确认'));
    await act(async () => buttonWithText(label).click());
    await expect(answer).resolves.toBe(expected);
    expect(document.querySelector('.modal-mask')).toBeNull();
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['the close icon', () => fireEvent.click(document.querySelector('[aria-label="关闭"]')!)],
  ])('closed with %s never resolves', async (_, closeDialog) => {
    const settled = vi.fn();
    await act(async () => {
      askConfirm('继续？').then(settled, settled);
    });
    await act(async () => closeDialog());
    await flush();
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(document.querySelector('.modal-mask')).toBeNull();
    expect(settled).not.toHaveBeenCalled();
  });

  it('Escape closes only the newest of two dialogs', async () => {
    const settled = vi.fn();
    await act(async () => {
      showModal({ title: '图片', children: <img src="data:image/png;base64,AAAA" alt="" /> });
      askConfirm('继续？').then(settled, settled);
    });
    expect(document.querySelectorAll('.modal-mask')).toHaveLength(2);
    await act(async () => fireEvent.keyDown(window, { key: 'Escape' }));
    expect(document.querySelectorAll('.modal-mask')).toHaveLength(1);
    expect(document.querySelector('.modal-title')?.textContent).toBe('图片');
    await act(async () => fireEvent.keyDown(window, { key: 'Escape' }));
    expect(document.querySelectorAll('.modal-mask')).toHaveLength(0);
    expect(settled).not.toHaveBeenCalled();
  });

  it('is a small question: no maximise button', async () => {
    await act(async () => {
      void askConfirm('x');
    });
    expect(document.querySelector('[aria-label="最大化"]')).toBeNull();
    expect(document.querySelector('.modal-footer')).not.toBeNull();
  });
});

describe('showModal', () => {
  it('has a footer only when it has something to put in it', async () => {
    await act(async () => {
      showModal({ title: '只有内容', children: '正文' });
      showModal({ title: '有按钮', children: '正文', actions: [<button key="ok">好</button>] });
    });
    const footers = [...document.querySelectorAll('.modal-container')].map((frame) => !!frame.querySelector('.modal-footer'));
    expect(footers).toEqual([false, true]);
  });

  it('toggles the frame between maximised and normal', async () => {
    await act(async () => {
      showModal({ title: '图片', children: '正文' });
    });
    const frame = () => document.querySelector('.modal-container')!;
    expect(frame().classList.contains('modal-container-max')).toBe(false);
    await act(async () => fireEvent.click(document.querySelector('[aria-label="最大化"]')!));
    expect(frame().classList.contains('modal-container-max')).toBe(true);
    await act(async () => fireEvent.click(document.querySelector('[aria-label="还原"]')!));
    expect(frame().classList.contains('modal-container-max')).toBe(false);
  });
});
