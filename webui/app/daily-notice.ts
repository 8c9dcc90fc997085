import { NOTIFY_MARKER } from '@/client/markers';
import type { AppConfig } from '@/store/records';

/** Settings that only change how the page looks: changing them must never move the user to another page. */
const LOOK_KEYS: readonly (keyof AppConfig)[] = ['theme', 'fontSize', 'fontFamily', 'sidebarWidth'];

/** Whether a change of the settings is one the daily notice check should follow (any but the look's). */
export function changeMayBringNotice(next: AppConfig, previous: AppConfig): boolean {
  return (Object.keys(next) as (keyof AppConfig)[]).some((key) => !LOOK_KEYS.includes(key) && next[key] !== previous[key]);
}

export interface DailyNoticeDeps {
  /** Today's day of the month, 1 to 31. */
  today(): number;
  /** Day of the month of the last notice (`nowday`). */
  lastDay(): number;
  storeLastDay(day: number): void;
  sleep(ms: number): Promise<void>;
  /** The decoded `rlis` reply; "" when there is no notice. */
  fetchNotice(): Promise<string>;
  openTask(title: string, body: string): void;
}

/**
 * Once per day of the month: asks the server for its notice and, when the reply
 * is marker, title, marker, body, opens the Task page with it. An empty reply
 * leaves the day open for the next check; failures are only logged.
 */
export async function checkDailyNotice(deps: DailyNoticeDeps): Promise<void> {
  const day = deps.today();
  if (day === deps.lastDay()) return;
  await deps.sleep(1000);
  let notice: string;
  try {
    notice = await deps.fetchNotice();
  } catch (error) {
    console.error('[notice] rlis failed', error);
    return;
  }
  if (notice === '') return;
  deps.storeLastDay(day);
  const parts = notice.split(NOTIFY_MARKER);
  if (parts.length === 3 && parts[0] === '') deps.openTask(parts[1], parts[2]);
}
