import { getBridge } from '../../client/bridge';
import { Locale } from '../../locales';
import { popToast } from './toast';

function copyWithCommand(text: string): void {
  const field = document.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  field.style.position = 'fixed';
  field.style.top = '-1000px';
  document.body.appendChild(field);
  try {
    field.focus();
    field.select();
    if (!document.execCommand('copy')) throw new Error('copy command refused');
  } finally {
    field.remove();
  }
}

/**
 * Writes a text to the system clipboard: through the Host in the app, else the browser's clipboard, and as a
 * last resort the document's copy command. Shows one toast: success, or failure when every way failed.
 */
export async function copyToClipboard(text: string): Promise<void> {
  const bridge = getBridge();
  const ways: Array<() => Promise<void> | void> = [];
  if (bridge) ways.push(() => bridge.clipboard.writeText(text));
  if (typeof navigator !== 'undefined' && navigator.clipboard) ways.push(() => navigator.clipboard.writeText(text));
  ways.push(() => copyWithCommand(text));

  for (const write of ways) {
    try {
      await write();
      popToast(Locale.Copy.Success);
      return;
    } catch (error) {
      console.warn('[copy] one way failed:', error);
    }
  }
  popToast(Locale.Copy.Failed);
}

function extensionOf(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  return dot >= 0 ? fileName.slice(dot + 1) : '';
}

function saveFilters(fileName: string) {
  const extension = extensionOf(fileName);
  const all = { name: 'All Files', extensions: ['*'] };
  return extension ? [{ name: extension + ' files', extensions: [extension] }, all] : [all];
}

function browserDownload(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

/**
 * Saves bytes as a file. Outside the app the browser downloads them (application/octet-stream). The Host's web
 * view has no download manager, so in the app the bytes go through its save dialog and binary write instead.
 * Resolves true when the file was written or handed to the browser, false when the dialog was cancelled;
 * a failed write rejects.
 */
export async function downloadBytes(bytes: Uint8Array<ArrayBuffer>, fileName: string): Promise<boolean> {
  const bridge = getBridge();
  if (!bridge) {
    browserDownload(new Blob([bytes], { type: 'application/octet-stream' }), fileName);
    return true;
  }
  const path = await bridge.dialog.save({ defaultPath: fileName, filters: saveFilters(fileName) });
  if (!path) return false;
  await bridge.fs.writeBinaryFile(path, bytes);
  return true;
}

/**
 * Opens the file chooser for a ".dat" backup file and resolves with its bytes, or null when the chooser was
 * cancelled.
 */
export function readBackupFile(): Promise<Uint8Array<ArrayBuffer> | null> {
  return new Promise((resolve, reject) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = '.dat';
    input.addEventListener('change', () => {
      const file = input.files?.[0];
      if (!file) {
        resolve(null);
        return;
      }
      file.arrayBuffer().then((buffer) => resolve(new Uint8Array(buffer)), reject);
    });
    input.addEventListener('cancel', () => resolve(null));
    input.click();
  });
}
