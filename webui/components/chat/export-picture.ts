import { toBlob, toPng } from 'html-to-image';
import { getBridge, type DialogFilter } from '@/client/bridge';
import { popToast } from '@/components/ui/toast';
import { Locale } from '@/locales';

export const PICTURE_FILTERS: DialogFilter[] = [
  { name: 'PNG Files', extensions: ['png'] },
  { name: 'All Files', extensions: ['*'] },
];

function pictureOptions(body: HTMLElement) {
  // Transparent parts would turn black in many viewers: paint the preview's own background.
  const background = getComputedStyle(body).backgroundColor;
  return { backgroundColor: background === 'rgba(0, 0, 0, 0)' ? '#ffffff' : background };
}

function bytesOfDataUrl(dataUrl: string): Uint8Array<ArrayBuffer> {
  const binary = atob(dataUrl.slice(dataUrl.indexOf(',') + 1));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * Renders the preview and puts it on the clipboard as one PNG. The clipboard
 * write has to start within the click (the web view refuses it later), so it
 * is handed the picture still being rendered.
 */
export async function copyPicture(body: HTMLElement): Promise<void> {
  popToast(Locale.Export.Image.Toast);
  try {
    const png = toBlob(body, pictureOptions(body)).then((blob) => {
      if (!blob) throw new Error('no picture rendered');
      return blob;
    });
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
    popToast(Locale.Copy.Success);
  } catch (error) {
    console.error('[export] copy failed', error);
    popToast(Locale.Copy.Failed);
  }
}

function browserDownload(dataUrl: string, fileName: string): void {
  const link = document.createElement('a');
  link.href = dataUrl;
  link.download = fileName;
  link.click();
}

/** Renders the preview and saves it where the user chooses, as "<topic>.png" by default. */
export async function downloadPicture(body: HTMLElement, topic: string): Promise<void> {
  popToast(Locale.Export.Image.Toast);
  try {
    const dataUrl = await toPng(body, pictureOptions(body));
    const bridge = getBridge();
    if (!bridge) {
      browserDownload(dataUrl, topic + '.png');
      return;
    }
    const path = await bridge.dialog.save({ defaultPath: topic + '.png', filters: PICTURE_FILTERS });
    if (!path) {
      popToast(Locale.Download.Failed);
      return;
    }
    await bridge.fs.writeBinaryFile(path, bytesOfDataUrl(dataUrl));
    popToast(Locale.Download.Success);
  } catch (error) {
    console.error('[export] download failed', error);
    popToast(Locale.Download.Failed);
  }
}
