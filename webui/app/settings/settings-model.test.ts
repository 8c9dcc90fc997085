import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ApisReply } from '@/client/api';

const api = vi.hoisted(() => ({
  fetchApis: vi.fn(),
  fetchLearnInfo: vi.fn(),
  postApis: vi.fn(),
  importLearnFile: vi.fn(),
  exportLearnFile: vi.fn(),
}));
const ui = vi.hoisted(() => ({ popToast: vi.fn(), readBackupFile: vi.fn(), downloadBytes: vi.fn() }));
vi.mock('@/client/connection', async (original) => ({
  ...(await original<typeof import('@/client/connection')>()),
  serverApi: api,
}));
vi.mock('@/components/ui/toast', () => ({ popToast: ui.popToast }));
vi.mock('@/components/ui/clipboard', () => ({ readBackupFile: ui.readBackupFile, downloadBytes: ui.downloadBytes }));

const model = await import('./settings-model');

const reply = (over: Partial<ApisReply> = {}): ApisReply => ({
  apis: ['甲', '本地大模型'],
  modelinfo: {
    baseurl: 'https://a.example/v1',
    apikey: '********abcd',
    textmodel: 't',
    imginfomodel: '',
    textthink: '1',
    imginfothink: '0',
    voicemodel: '',
    imagemodel: '',
    totaltoken: '12',
  },
  voicetypes: ['Cherry', 'Ethan', 'Dylan'],
  ...over,
});

beforeEach(() => {
  api.fetchApis.mockResolvedValue(reply());
  api.fetchLearnInfo.mockResolvedValue({ info: 1, ver: 'v1.0.0', lc: 3 });
  model.openSettingsPage();
});

afterEach(() => vi.clearAllMocks());

const toastTexts = () => ui.popToast.mock.calls.map((call) => call[0]);

describe('model form', () => {
  it('fills from the server and saves only when edited', async () => {
    await vi.waitFor(() => expect(model.useSettingsPage.getState().form.baseurl).toBe('https://a.example/v1'));
    model.saveIfDirty();
    expect(api.postApis).not.toHaveBeenCalled();

    api.postApis.mockResolvedValue(reply());
    model.chooseVoice('Dylan');
    expect(model.useSettingsPage.getState().voices).toEqual(['Dylan', 'Ethan', 'Cherry']);
    model.saveIfDirty();
    expect(api.postApis).toHaveBeenCalledWith(expect.objectContaining({ voicetype: 'Dylan', apikey: '********abcd', textthink: '1' }));
    expect(model.useSettingsPage.getState().dirty).toBe(false);
  });

  it.each([
    ['an accepted save with a failed try', () => api.postApis.mockResolvedValue(reply({ warn: 'API-Key 无效' })), ['修改成功', 'API-Key 无效']],
    ['a refusal', () => api.postApis.mockResolvedValue(reply({ apis: [], err: '模型服务商名称无效' })), ['模型服务商名称无效']],
    ['a failed request', () => api.postApis.mockRejectedValue(new TypeError('Failed to fetch')), ['修改失败']],
    ['an unreadable reply', () => api.postApis.mockRejectedValue(new SyntaxError('JSON')), ['修改失败']],
  ])('%s ends in its toasts', async (_, arrange, expected) => {
    arrange();
    await model.saveModelForm({ name: '乙' });
    expect(toastTexts()).toEqual(expected);
  });
});

describe('backups', () => {
  it('never sends a file that is not a backup', async () => {
    ui.readBackupFile.mockResolvedValue(new TextEncoder().encode('x'.repeat(2048)));
    await model.importUserData();
    expect(api.importLearnFile).not.toHaveBeenCalled();
    expect(toastTexts()).toEqual(['导入失败：不是备份文件']);
  });

  it('a 2048-byte backup reads as 3 KB once imported', async () => {
    const file = new Uint8Array(2048);
    file.set(new TextEncoder().encode('TOVAKBAK'));
    ui.readBackupFile.mockResolvedValue(file);
    api.importLearnFile.mockResolvedValue('ok');
    await model.importUserData();
    expect(model.useSettingsPage.getState().learnedKb).toBe(3);
  });

  it('an empty export is not saved', async () => {
    api.exportLearnFile.mockResolvedValue(new Uint8Array(0));
    await model.exportUserData();
    expect(ui.downloadBytes).not.toHaveBeenCalled();
    expect(toastTexts()).toEqual(['导出失败']);
  });

  it.each([
    ['saved', true, ['导出成功']],
    ['the save dialog cancelled', false, []],
  ])('an export %s ends in its toasts', async (_, saved, expected) => {
    api.exportLearnFile.mockResolvedValue(new TextEncoder().encode('TOVAKBAK...'));
    ui.downloadBytes.mockResolvedValue(saved);
    await model.exportUserData();
    expect(toastTexts()).toEqual(expected);
  });

  it('names backups so that they are valid file names in the app', () => {
    const name = model.backupFileName(new Date(2026, 11, 14, 9, 5, 7), true);
    expect(name).toMatch(/^Backup-.+\.dat$/);
    expect(name).not.toMatch(/[/:]/);
  });
});

describe('a provider made from a known service', () => {
  const preset = { name: 'DeepSeek', baseurl: 'https://api.deepseek.com/v1', models: ['deepseek-chat', 'deepseek-reasoner'] };

  it("gets the service's address and first model, waiting for the key and a save", async () => {
    api.postApis.mockResolvedValue(reply({ apis: ['我的DeepSeek', '本地大模型'], modelinfo: { ...reply().modelinfo, baseurl: '', textmodel: '' } }));
    await model.createProvider('我的DeepSeek', preset);
    expect(api.postApis).toHaveBeenCalledWith({ name: '我的DeepSeek' });
    const state = model.useSettingsPage.getState();
    expect(state.form).toMatchObject({ baseurl: preset.baseurl, textmodel: 'deepseek-chat' });
    expect(state.models).toEqual(preset.models);
    expect(state.dirty).toBe(true);
  });

  it('fills nothing when the server did not make it current', async () => {
    api.postApis.mockResolvedValue(reply({ apis: [], err: '模型服务商名称无效' }));
    await model.createProvider('坏名字', preset);
    expect(model.useSettingsPage.getState().form.baseurl).not.toBe(preset.baseurl);
    expect(model.useSettingsPage.getState().dirty).toBe(false);
  });
});
