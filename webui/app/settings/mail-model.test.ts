import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const api = vi.hoisted(() => ({ fetchMailAccount: vi.fn(), postMailAccount: vi.fn(), testMailAccount: vi.fn() }));
const ui = vi.hoisted(() => ({ popToast: vi.fn() }));
vi.mock('@/client/connection', async (original) => ({
  ...(await original<typeof import('@/client/connection')>()),
  serverApi: api,
}));
vi.mock('@/components/ui/toast', () => ({ popToast: ui.popToast }));

const mail = await import('./mail-model');

const stored = {
  address: 'me@example.cn',
  imap_host: 'imap.example.cn',
  imap_port: 993,
  smtp_host: 'smtp.example.cn',
  smtp_port: 465,
  tls: 'tls' as const,
  user: 'me',
  password: '********',
};

beforeEach(async () => {
  api.fetchMailAccount.mockResolvedValue(stored);
  await mail.loadMailAccount();
});
afterEach(() => vi.clearAllMocks());

describe('mail settings', () => {
  it('posts the form with the mask back, so the stored password stays, and toasts a refusal as the server says it', async () => {
    api.postMailAccount.mockResolvedValue({ err: '更改服务器、端口、加密方式或用户名时，请重新填写密码' });
    mail.editMail('imap_host', 'imap.other.cn');
    await mail.saveMailAccount();
    expect(api.postMailAccount).toHaveBeenCalledWith({ ...stored, imap_host: 'imap.other.cn' });
    expect(ui.popToast).toHaveBeenCalledWith('更改服务器、端口、加密方式或用户名时，请重新填写密码');

    api.postMailAccount.mockResolvedValue({ ...stored, imap_host: 'imap.other.cn' });
    mail.editMail('password', 'new-pass');
    await mail.saveMailAccount();
    expect(ui.popToast).toHaveBeenLastCalledWith('邮箱设置已保存');
    expect(mail.useMailSettings.getState().form.password).toBe('********');
  });

  it('shows how each server answered the test, and an edit clears the old answers', async () => {
    api.testMailAccount.mockResolvedValue({
      imap: { ok: true, text: '连接成功，已登录' },
      smtp: { ok: false, text: 'SMTP 服务器“smtp.example.cn:465”拒绝了登录' },
    });
    const testing = mail.testMailAccount();
    expect(mail.useMailSettings.getState().testing).toBe(true);
    await testing;
    const { results, testing: still } = mail.useMailSettings.getState();
    expect(still).toBe(false);
    expect(results.imap?.ok).toBe(true);
    expect(results.smtp?.text).toContain('拒绝了登录');
    mail.editMail('user', 'me2');
    expect(mail.useMailSettings.getState().results).toEqual({});
  });

  it('moves default ports with the encryption but keeps ports the user typed', () => {
    mail.chooseMailTls('starttls');
    expect(mail.useMailSettings.getState().form).toMatchObject({ tls: 'starttls', imap_port: 143, smtp_port: 587 });
    mail.editMail('smtp_port', 2525);
    mail.chooseMailTls('tls');
    expect(mail.useMailSettings.getState().form).toMatchObject({ tls: 'tls', imap_port: 993, smtp_port: 2525 });
  });
});
