import type { MailForm, MailServerCheck, MailTls } from '@/client/api';
import { IconButton } from '@/components/ui/icon-button';
import { ConfirmIcon, ReloadIcon } from '@/components/ui/icons';
import { List, ListItem } from '@/components/ui/list';
import { Select } from '@/components/ui/select';
import { Locale } from '@/locales';
import { chooseMailTls, editMail, saveMailAccount, testMailAccount, useMailSettings } from './mail-model';
import styles from './settings.module.css';

const texts = Locale.Settings.Mail;
type TextField = 'address' | 'imap_host' | 'smtp_host' | 'user' | 'password';
type PortField = 'imap_port' | 'smtp_port';

function TextInput({ field, label, size, secret }: { field: TextField; label: string; size: number; secret?: boolean }) {
  const value = useMailSettings((s) => s.form[field]);
  return (
    <input
      type={secret ? 'password' : 'text'}
      size={size}
      aria-label={label}
      placeholder={label}
      autoComplete="off"
      spellCheck={false}
      value={value}
      onChange={(e) => editMail(field, e.target.value)}
    />
  );
}

function PortInput({ field, label }: { field: PortField; label: string }) {
  const value = useMailSettings((s) => s.form[field]);
  return (
    <input
      type="number"
      min={1}
      max={65535}
      className={styles.port}
      aria-label={label}
      value={value}
      onChange={(e) => editMail(field, Number(e.target.value) as MailForm[PortField])}
    />
  );
}

function ServerLine({ host, port, label }: { host: 'imap_host' | 'smtp_host'; port: PortField; label: string }) {
  return (
    <ListItem title={label}>
      <div className={styles.buttons}>
        <TextInput field={host} label={label + texts.Host} size={24} />
        <PortInput field={port} label={label + texts.Port} />
      </div>
    </ListItem>
  );
}

function CheckLine({ label, check }: { label: string; check?: MailServerCheck }) {
  if (!check) return null;
  return (
    <div data-mail-check={check.ok ? 'ok' : 'failed'}>
      {(check.ok ? '✅ ' : '❌ ') + label + check.text}
    </div>
  );
}

/** The mail account that 查看邮箱 and 发送邮件 use, with a test of both servers. */
export function MailList() {
  const tls = useMailSettings((s) => s.form.tls);
  const testing = useMailSettings((s) => s.testing);
  const results = useMailSettings((s) => s.results);
  return (
    <List>
      <ListItem title={texts.Title} subTitle={texts.SubTitle}>
        <TextInput field="address" label={texts.Address} size={28} />
      </ListItem>
      <ServerLine host="imap_host" port="imap_port" label={texts.Imap} />
      <ServerLine host="smtp_host" port="smtp_port" label={texts.Smtp} />
      <ListItem title={texts.Tls}>
        <Select aria-label={texts.Tls} value={tls} onChange={(e) => chooseMailTls(e.target.value as MailTls)}>
          <option value="tls">{texts.TlsImplicit}</option>
          <option value="starttls">{texts.TlsStartTls}</option>
          <option value="none">{texts.TlsNone}</option>
        </Select>
      </ListItem>
      <ListItem title={texts.User}>
        <TextInput field="user" label={texts.User} size={28} />
      </ListItem>
      <ListItem title={texts.Password} subTitle={texts.PasswordHint}>
        <TextInput field="password" label={texts.Password} size={28} secret />
      </ListItem>
      <ListItem title={texts.Test}>
        <div className={styles.buttons}>
          <IconButton
            icon={<ReloadIcon />}
            text={testing ? texts.Testing : texts.Test}
            bordered
            disabled={testing}
            onClick={() => void testMailAccount()}
          />
          <IconButton icon={<ConfirmIcon />} text={texts.Save} bordered onClick={() => void saveMailAccount()} />
        </div>
      </ListItem>
      {(results.imap || results.smtp) && (
        <ListItem title={texts.Test}>
          <div>
            <CheckLine label={texts.ImapResult} check={results.imap} />
            <CheckLine label={texts.SmtpResult} check={results.smtp} />
          </div>
        </ListItem>
      )}
    </List>
  );
}
