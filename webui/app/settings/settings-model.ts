import { create } from 'zustand';
import type { ApisReply, ModelSettings } from '@/client/api';
import { invokeHost } from '@/client/bridge';
import { serverApi } from '@/client/connection';
import { askConfirm } from '@/components/ui/confirm';
import { downloadBytes, readBackupFile } from '@/components/ui/clipboard';
import { popToast } from '@/components/ui/toast';
import { Locale } from '@/locales';
import { getClientConfig } from '@/store/client-config';
import { useAppConfig } from '@/store/config';
import { useUpdateStore } from '@/store/update';
import type { ProviderPreset } from './provider-presets';

export type ModelTextField = 'baseurl' | 'apikey' | 'textmodel' | 'imginfomodel' | 'voicemodel' | 'imagemodel';
export type ThinkField = 'textthink' | 'imginfothink';

/** The form's fields as the server fills them; the chosen voice is kept apart. */
const EMPTY_FORM: ModelSettings = {
  baseurl: '',
  apikey: '',
  textmodel: '',
  imginfomodel: '',
  textthink: '0',
  imginfothink: '0',
  voicemodel: '',
  imagemodel: '',
};

export const LOCAL_PROVIDER = '本地大模型';

/** What the page shows; rebuilt whenever the page opens, never stored. */
export interface SettingsPageState {
  checking: boolean;
  /** Size of the learned data in KB; -1 = not yet known. */
  learnedKb: number;
  /** Provider names, the current one first. */
  providers: string[];
  form: ModelSettings;
  /** Voice names, the current one first. */
  voices: string[];
  /** The voice chosen during this visit; "" when none was. */
  voicetype: string;
  totaltoken: string;
  dirty: boolean;
  /** Model names the provider lists, offered for the text model. */
  models: string[];
  /** Where a newer version can be had, when the last check said so. */
  updateUrl: string;
}

const initialState = (): SettingsPageState => ({
  checking: false,
  learnedKb: -1,
  providers: [LOCAL_PROVIDER],
  form: { ...EMPTY_FORM },
  voices: [''],
  voicetype: '',
  totaltoken: '',
  dirty: false,
  models: [],
  updateUrl: '',
});

export const useSettingsPage = create<SettingsPageState>(initialState);

const setPage = useSettingsPage.setState;
const page = useSettingsPage.getState;

/** A model name written "{{provider}}" borrows that provider's model. */
export function isBorrowed(model: string): boolean {
  return model.startsWith('{{');
}

/** A newer version is known when the last check named one that differs from the shown version. */
export function hasNewerVersion(version: string, remoteVersion: string): boolean {
  return remoteVersion !== '' && remoteVersion !== version;
}

/** "Backup-" + stamp + ".dat"; in the app the stamp has no "/" or ":" so it is a valid file name. */
export function backupFileName(now: Date, isApp: boolean): string {
  const stamp = isApp
    ? now.toLocaleDateString().replaceAll('/', '_') + ' ' + now.toLocaleTimeString().replaceAll(':', '_')
    : now.toLocaleString();
  return 'Backup-' + stamp + '.dat';
}

const BACKUP_MAGIC = 'TOVAKBAK';

/** Backup files of the server start with its magic text. */
export function looksLikeBackup(bytes: Uint8Array): boolean {
  if (bytes.length <= BACKUP_MAGIC.length) return false;
  return [...BACKUP_MAGIC].every((char, i) => bytes[i] === char.charCodeAt(0));
}

function fillFromReply(reply: ApisReply) {
  const info = reply.modelinfo ?? ({} as Partial<ApisReply['modelinfo']>);
  const form = { ...EMPTY_FORM };
  for (const key of Object.keys(EMPTY_FORM) as (keyof ModelSettings)[]) {
    if (typeof info[key] === 'string') form[key] = info[key];
  }
  setPage({
    providers: reply.apis,
    form,
    totaltoken: typeof info.totaltoken === 'string' ? info.totaltoken : String(info.totaltoken ?? ''),
    voices: reply.voicetypes?.length ? reply.voicetypes : [''],
    voicetype: '',
    models: Array.isArray(reply.models) ? reply.models.filter((m) => typeof m === 'string') : [],
  });
}

async function loadLearnInfo() {
  try {
    const reply = await serverApi.fetchLearnInfo();
    if (reply.info !== 1) return;
    useUpdateStore.getState().setv(reply.ver);
    setPage({ learnedKb: reply.lc });
  } catch (error) {
    console.warn('[settings] learnc failed:', error);
  }
}

async function loadApis() {
  try {
    const reply = await serverApi.fetchApis();
    if (reply.apis?.length > 0) fillFromReply(reply);
  } catch (error) {
    console.warn('[settings] apis failed:', error);
  }
}

/** Rebuilds the page state and asks the server for the data size and the model settings, without waiting. */
export function openSettingsPage(): void {
  setPage(initialState());
  void loadLearnInfo();
  void loadApis();
}

export function editField(key: ModelTextField, value: string): void {
  setPage({ form: { ...page().form, [key]: value }, dirty: true });
}

export function setThinking(key: ThinkField, on: boolean): void {
  setPage({ form: { ...page().form, [key]: on ? '1' : '0' }, dirty: true });
}

/** Keeps the chosen voice first, so the selector goes on showing it. */
export function chooseVoice(voice: string): void {
  const voices = [...page().voices];
  const at = voices.indexOf(voice);
  if (at > 0) [voices[0], voices[at]] = [voices[at], voices[0]];
  setPage({ voices, voicetype: voice, dirty: true });
}

/** POSTs the given body, or the whole form, and refills the page from the reply. */
export async function saveModelForm(body?: { name: string }): Promise<void> {
  setPage({ dirty: false });
  const { form, voicetype } = page();
  try {
    const reply = await serverApi.postApis(body ?? { ...form, voicetype });
    if (reply.apis?.length > 0) {
      fillFromReply(reply);
      popToast('修改成功');
      if (reply.warn) popToast(reply.warn);
    } else {
      popToast(reply.err || '修改失败');
    }
  } catch (error) {
    console.warn('[settings] saving apis failed:', error);
    popToast('修改失败');
  }
}

export function saveIfDirty(): void {
  if (page().dirty) void saveModelForm();
}

export function chooseProvider(name: string): void {
  void saveModelForm({ name });
}

/**
 * Makes the provider current (the server creates it by name) and, when it is made from a known service,
 * fills in that service's address and first model for the user to complete with a key and save.
 */
export async function createProvider(name: string, preset?: ProviderPreset): Promise<void> {
  await saveModelForm({ name });
  if (!preset || page().providers[0] !== name) return;
  const form = { ...page().form, baseurl: preset.baseurl, textmodel: preset.models[0] ?? '' };
  setPage({ form, models: preset.models, dirty: true });
}

export async function checkVersion(): Promise<void> {
  setPage({ checking: true });
  try {
    const reply = await serverApi.checkUpdate();
    if (reply.info === 1) {
      useUpdateStore.getState().setremotev(reply.version);
      setPage({ updateUrl: typeof reply.url === 'string' && /^https?:\/\//.test(reply.url) ? reply.url : '' });
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  } catch (error) {
    console.warn('[settings] version check failed:', error);
  } finally {
    setPage({ checking: false });
  }
}

const setAutobootFlag = (on: boolean) =>
  useAppConfig.getState().update((config) => {
    config.autoboot = on;
  });

export async function setAutoboot(on: boolean): Promise<void> {
  const texts = Locale.Settings.Auto;
  try {
    const reply = await (on ? serverApi.enableAutoboot() : serverApi.disableAutoboot());
    if (reply !== 'ok') {
      console.warn('[settings] autostart not changed:', reply);
      return;
    }
    setAutobootFlag(on);
    popToast(on ? texts.BootSuccess : texts.NOBootSuccess);
  } catch (error) {
    console.warn('[settings] autostart request failed:', error);
    popToast(on ? texts.BootFailed : texts.NOBootFailed);
  }
}

export async function exportUserData(): Promise<void> {
  let bytes: Uint8Array<ArrayBuffer>;
  try {
    bytes = await serverApi.exportLearnFile();
  } catch (error) {
    console.warn('[settings] export request failed:', error);
    return;
  }
  if (bytes.length === 0) {
    popToast(Locale.Settings.Sync.ExportFailed);
    return;
  }
  try {
    const saved = await downloadBytes(bytes, backupFileName(new Date(), !!getClientConfig().isApp));
    if (saved) popToast(Locale.Settings.Sync.ExportSuccess);
  } catch (error) {
    console.warn('[settings] saving the backup failed:', error);
    popToast(Locale.Settings.Sync.ExportFailed);
  }
}

export async function importUserData(): Promise<void> {
  const bytes = await readBackupFile().catch((error: unknown) => {
    console.warn('[settings] reading the backup file failed:', error);
    return null;
  });
  if (!bytes || bytes.length === 0) return;
  if (!looksLikeBackup(bytes)) {
    console.warn('[settings] the chosen file is not a backup');
    popToast(Locale.Settings.Sync.ImportFailed + '：不是备份文件');
    return;
  }
  try {
    const reply = await serverApi.importLearnFile(bytes);
    if (reply !== 'ok') {
      console.warn('[settings] import refused:', reply);
      return;
    }
    popToast(Locale.Settings.Sync.ImportSuccess);
    setPage({ learnedKb: Math.floor(bytes.length / 1024 + 1) });
  } catch (error) {
    console.warn('[settings] import request failed:', error);
    popToast(Locale.Settings.Sync.ImportFailed);
  }
}

/** Clears the 指令 ("1") or 记录 ("2") data after asking. */
export async function clearUserData(kind: '1' | '2'): Promise<void> {
  if (!(await askConfirm(Locale.Settings.Danger.Clear.Confirm))) return;
  try {
    const reply = await serverApi.clearLearnData(kind);
    if (reply !== 'ok') {
      console.warn('[settings] clearing refused:', reply);
      return;
    }
    popToast(Locale.Settings.Danger.Clear.Success);
    setPage({ learnedKb: 0 });
  } catch (error) {
    console.warn('[settings] clearing failed:', error);
  }
}

function expireCookies() {
  for (const cookie of document.cookie.split(';')) {
    const name = cookie.split('=')[0].trim();
    if (name) document.cookie = `${name}=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/`;
  }
}

/** After asking: forgets everything the page keeps, lets the Host drop the web view's caches and reloads. */
export async function resetApp(): Promise<void> {
  if (!(await askConfirm(Locale.Settings.Danger.Clear.Confirm2))) return;
  localStorage.clear();
  sessionStorage.clear();
  expireCookies();
  try {
    await invokeHost('clear_cache', {});
  } catch (error) {
    console.warn('[settings] clear_cache failed:', error);
  }
  // A reply that arrived meanwhile may have written a store again.
  localStorage.clear();
  location.reload();
}
