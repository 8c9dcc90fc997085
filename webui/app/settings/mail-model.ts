import { create } from 'zustand';
import type { MailForm, MailServerCheck, MailTls } from '@/client/api';
import { serverApi } from '@/client/connection';
import { popToast } from '@/components/ui/toast';
import { Locale } from '@/locales';

/** Ports that go with each way of securing the connections (IMAP, SMTP). */
export const MAIL_PORTS: Record<MailTls, { imap: number; smtp: number }> = {
  tls: { imap: 993, smtp: 465 },
  starttls: { imap: 143, smtp: 587 },
  none: { imap: 143, smtp: 25 },
};

export interface MailSettingsState {
  form: MailForm;
  testing: boolean;
  /** How each server answered the last "测试连接"; cleared by an edit. */
  results: { imap?: MailServerCheck; smtp?: MailServerCheck };
}

const emptyForm = (): MailForm => ({
  address: '',
  imap_host: '',
  imap_port: MAIL_PORTS.tls.imap,
  smtp_host: '',
  smtp_port: MAIL_PORTS.tls.smtp,
  tls: 'tls',
  user: '',
  password: '',
});

export const useMailSettings = create<MailSettingsState>(() => ({ form: emptyForm(), testing: false, results: {} }));

const setState = useMailSettings.setState;
const state = useMailSettings.getState;

function fill(reply: Partial<MailForm>) {
  setState({ form: { ...emptyForm(), ...reply }, results: {} });
}

/** Reads the stored account when the settings page opens. */
export async function loadMailAccount(): Promise<void> {
  try {
    const reply = await serverApi.fetchMailAccount();
    if (!reply.err) fill(reply);
  } catch {
    // The server is not reachable: the form stays empty, as for a new account.
  }
}

export function editMail<K extends keyof MailForm>(field: K, value: MailForm[K]): void {
  setState({ form: { ...state().form, [field]: value }, results: {} });
}

/** Choosing a way of securing also moves ports that were still a default to that way's defaults. */
export function chooseMailTls(tls: MailTls): void {
  const form = state().form;
  const before = MAIL_PORTS[form.tls];
  const after = MAIL_PORTS[tls];
  setState({
    form: {
      ...form,
      tls,
      imap_port: form.imap_port === before.imap ? after.imap : form.imap_port,
      smtp_port: form.smtp_port === before.smtp ? after.smtp : form.smtp_port,
    },
    results: {},
  });
}

export async function saveMailAccount(): Promise<void> {
  try {
    const reply = await serverApi.postMailAccount(state().form);
    if (reply.err) {
      popToast(reply.err);
      return;
    }
    fill(reply);
    popToast(Locale.Settings.Mail.Saved);
  } catch {
    popToast(Locale.Settings.Mail.Unreachable);
  }
}

/** Tries both servers with the form as it stands (saved or not). */
export async function testMailAccount(): Promise<void> {
  setState({ testing: true, results: {} });
  try {
    const reply = await serverApi.testMailAccount(state().form);
    if (reply.err) popToast(reply.err);
    setState({ results: { imap: reply.imap, smtp: reply.smtp } });
  } catch {
    popToast(Locale.Settings.Mail.Unreachable);
  } finally {
    setState({ testing: false });
  }
}
