import { fetchActionLink, popToast } from './env';

export const SERVICE_FAILED_TOAST = '服务异常，请"重启服务"';

/**
 * The click of a "tovak@" button: a plain GET of the address; whatever body
 * comes back (any status) is shown as a toast when it is not empty.
 */
export async function fetchTovakAddress(address: string): Promise<void> {
  let body: string;
  try {
    body = await fetchActionLink(address);
  } catch {
    popToast(SERVICE_FAILED_TOAST);
    return;
  }
  if (body !== '') popToast(body);
}
