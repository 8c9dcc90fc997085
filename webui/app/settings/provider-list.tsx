import { List, ListItem } from '@/components/ui/list';
import { Select } from '@/components/ui/select';
import { Locale } from '@/locales';
import {
  chooseProvider,
  createProvider,
  chooseVoice,
  editField,
  isBorrowed,
  setThinking,
  useSettingsPage,
  type ModelTextField,
  type ThinkField,
} from './settings-model';
import { NEW_PROVIDER_TITLE, askNewProvider } from './new-provider';
import styles from './settings.module.css';

const texts = Locale.Settings.Bigmodel;
const MODEL_SUGGESTIONS_ID = 'settings-model-suggestions';
/** Selector value of the entry that creates a provider; provider names are never empty. */
const NEW_PROVIDER = '';

function onProviderChosen(name: string) {
  if (name !== NEW_PROVIDER) {
    chooseProvider(name);
    return;
  }
  void askNewProvider().then((chosen) => chosen && createProvider(chosen.name, chosen.preset));
}

function ModelField({ field, label, placeholder, suggest }: { field: ModelTextField; label: string; placeholder: string; suggest?: boolean }) {
  const value = useSettingsPage((s) => s.form[field]);
  return (
    <label className={styles['model-label']}>
      <span>{label}</span>
      <input
        type="text"
        size={12}
        aria-label={label}
        placeholder={placeholder}
        value={value}
        list={suggest ? MODEL_SUGGESTIONS_ID : undefined}
        onChange={(e) => editField(field, e.target.value)}
      />
    </label>
  );
}

/** A borrowed model thinks as its own provider says: the switch shows off and cannot be changed. */
function ThinkSwitch({ field, model, label }: { field: ThinkField; model: ModelTextField; label: string }) {
  const on = useSettingsPage((s) => s.form[field] === '1');
  const borrowed = useSettingsPage((s) => isBorrowed(s.form[model]));
  return (
    <label className={styles['model-label']}>
      <span className={borrowed ? styles.struck : undefined}>{texts.Thinking}</span>
      <input
        type="checkbox"
        aria-label={label + texts.Thinking}
        checked={on && !borrowed}
        disabled={borrowed}
        onChange={(e) => setThinking(field, e.target.checked)}
      />
    </label>
  );
}

function VoiceSelect() {
  const voices = useSettingsPage((s) => s.voices);
  const borrowed = useSettingsPage((s) => isBorrowed(s.form.voicemodel));
  return (
    <Select
      className={styles.voice}
      aria-label="音色"
      value={borrowed ? '' : voices[0]}
      disabled={borrowed}
      onChange={(e) => chooseVoice(e.target.value)}
    >
      {borrowed ? (
        <option value="" />
      ) : (
        voices.map((voice) => (
          <option key={voice} value={voice}>
            {voice}
          </option>
        ))
      )}
    </Select>
  );
}

function ModelLines() {
  const models = useSettingsPage((s) => s.models);
  return (
    <div className={styles.models}>
      <div className={styles['model-line']}>
        <ModelField field="textmodel" label={texts.Textm} placeholder={texts.ModTextplaceholder} suggest />
        <ThinkSwitch field="textthink" model="textmodel" label={texts.Textm} />
      </div>
      <div className={styles['model-line']}>
        <ModelField field="imginfomodel" label={texts.Imginfom} placeholder={texts.ModImgInfoplaceholder} />
        <ThinkSwitch field="imginfothink" model="imginfomodel" label={texts.Imginfom} />
      </div>
      <div className={styles['model-line']}>
        <ModelField field="voicemodel" label={texts.Voicem} placeholder={texts.ModVoiceplaceholder} />
        <VoiceSelect />
      </div>
      <div className={styles['model-line']}>
        <ModelField field="imagemodel" label={texts.Imagem} placeholder={texts.ModImageplaceholder} />
      </div>
      <datalist id={MODEL_SUGGESTIONS_ID}>
        {models.map((model) => (
          <option key={model} value={model} />
        ))}
      </datalist>
    </div>
  );
}

/** The current provider, its address, key and models. */
export function ProviderList() {
  const providers = useSettingsPage((s) => s.providers);
  const totaltoken = useSettingsPage((s) => s.totaltoken);
  const baseurl = useSettingsPage((s) => s.form.baseurl);
  const apikey = useSettingsPage((s) => s.form.apikey);

  return (
    <List>
      <ListItem title={texts.Title} subTitle={texts.Tokens + totaltoken}>
        <Select aria-label={texts.Title} value={providers[0]} onChange={(e) => onProviderChosen(e.target.value)}>
          {providers.map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
          <option value={NEW_PROVIDER}>{'＋ ' + NEW_PROVIDER_TITLE + '…'}</option>
        </Select>
      </ListItem>
      <ListItem title={texts.Fuwutitle}>
        <input
          type="text"
          size={48}
          aria-label={texts.Fuwutitle}
          placeholder={texts.BaseURL}
          value={baseurl}
          onChange={(e) => editField('baseurl', e.target.value)}
        />
      </ListItem>
      <ListItem title={texts.Apititle}>
        <input
          type="text"
          size={32}
          aria-label={texts.Apititle}
          placeholder={texts.Apikey}
          autoComplete="off"
          spellCheck={false}
          value={apikey}
          onChange={(e) => editField('apikey', e.target.value)}
        />
      </ListItem>
      <ListItem title={texts.ModTitle} subTitle={texts.ModsubTitle}>
        <ModelLines />
      </ListItem>
    </List>
  );
}
