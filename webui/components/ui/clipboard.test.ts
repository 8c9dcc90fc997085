import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TovakBridge } from '../../client/bridge';
import { copyToClipboard, downloadBytes } from './clipboard';

vi.mock('./toast', () => ({ popToast: vi.fn() }));
const { popToast } = await import('./toast');

function installBridge(parts: Partial<TovakBridge>) {
  window.__TOVAK__ = parts as TovakBridge;
}

const execCommand = vi.fn<(command: string) => boolean>();

beforeEach(() => {
  vi.mocked(popToast).mockClear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  execCommand.mockReset();
  // jsdom has no document copy command.
  Object.defineProperty(document, 'execCommand', { value: execCommand, configurable: true });
  Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
});
afterEach(() => {
  delete window.__TOVAK__;
  vi.restoreAllMocks();
});

describe('copyToClipboard', () => {
  it('in the app, falls back to the copy command when the Host fails, with one success toast', async () => {
    const writeText = vi.fn().mockRejectedValue(new Error('no clipboard'));
    installBridge({ clipboard: { writeText } });
    let copied = '';
    execCommand.mockImplementation(() => {
      copied = (document.activeElement as HTMLTextAreaElement).value;
      return true;
    });
    await copyToClipboard('复制我');
    expect(writeText).toHaveBeenCalledWith('复制我');
    expect(execCommand).toHaveBeenCalledWith('copy');
    expect(copied).toBe('复制我');
    expect(document.querySelector('textarea')).toBeNull();
    expect(vi.mocked(popToast).mock.calls).toEqual([['已写入剪切板']]);
  });

  it('in the app, uses only the Host when it succeeds', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    installBridge({ clipboard: { writeText } });
    await copyToClipboard('x');
    expect(execCommand).not.toHaveBeenCalled();
    expect(vi.mocked(popToast).mock.calls).toEqual([['已写入剪切板']]);
  });

  it('in a browser, uses the clipboard interface', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await copyToClipboard('y');
    expect(writeText).toHaveBeenCalledWith('y');
    expect(vi.mocked(popToast).mock.calls).toEqual([['已写入剪切板']]);
  });

  it('shows one failure toast when every way failed', async () => {
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: vi.fn().mockRejectedValue(new Error('denied')) },
      configurable: true,
    });
    execCommand.mockReturnValue(false);
    await copyToClipboard('z');
    expect(vi.mocked(popToast).mock.calls).toEqual([['复制失败，请赋予剪切板权限']]);
  });
});

describe('downloads in a browser', () => {
  it('hands the bytes to the browser under the file name', async () => {
    const blobs: Blob[] = [];
    URL.createObjectURL = vi.fn((blob: Blob) => {
      blobs.push(blob);
      return 'blob:x';
    });
    URL.revokeObjectURL = vi.fn();
    const names: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download);
    });
    expect(await downloadBytes(new Uint8Array([1, 2, 3]), 'Backup-1.dat')).toBe(true);
    expect(names).toEqual(['Backup-1.dat']);
    expect(blobs[0].type).toBe('application/octet-stream');
    expect(new Uint8Array(await blobs[0].arrayBuffer())).toEqual(new Uint8Array([1, 2, 3]));
    expect(popToast).not.toHaveBeenCalled();
  });
});

describe('downloadBytes in the app', () => {
  it('writes through the save dialog, and reports a cancelled dialog', async () => {
    const save = vi.fn().mockResolvedValueOnce('/tmp/b.dat').mockResolvedValueOnce(null);
    const writeBinaryFile = vi.fn().mockResolvedValue(undefined);
    installBridge({ dialog: { save }, fs: { writeTextFile: vi.fn(), writeBinaryFile } });
    const bytes = new Uint8Array([7, 8]);
    expect(await downloadBytes(bytes, 'b.dat')).toBe(true);
    // The dialog offers the file's own type first, then everything.
    expect(save).toHaveBeenCalledWith({
      defaultPath: 'b.dat',
      filters: [
        { name: 'dat files', extensions: ['dat'] },
        { name: 'All Files', extensions: ['*'] },
      ],
    });
    expect(writeBinaryFile).toHaveBeenCalledWith('/tmp/b.dat', bytes);
    expect(await downloadBytes(bytes, 'b.dat')).toBe(false);
    expect(writeBinaryFile).toHaveBeenCalledTimes(1);
  });
});
