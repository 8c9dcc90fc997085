import { useCallback, useMemo, useState } from 'react';
import { pressable } from '@/components/ui/pressable';
import { Locale } from '@/locales';
import type { Session } from '@/store/records';
import { messagesToExport } from './export-messages';
import { ImagePreviewer } from './image-previewer';
import { MessageSelector } from './message-selector';
import { useStoredTexts } from './use-stored-texts';
import styles from './exporter.module.css';

const STEPS = [
  { name: Locale.Export.Steps.Select, value: 'select' },
  { name: Locale.Export.Steps.Preview, value: 'preview' },
] as const;

function Steps({ current, onStep }: { current: number; onStep: (index: number) => void }) {
  return (
    <div className={styles.steps}>
      <div className={styles['steps-progress']}>
        <div className={styles['steps-progress-inner']} style={{ width: `${((current + 1) / STEPS.length) * 100}%` }} />
      </div>
      <div className={styles['steps-inner']}>
        {STEPS.map((step, i) => (
          <div
            key={step.value}
            className={[styles.step, i <= current && styles['step-finished'], i === current && styles['step-current'], 'clickable']
              .filter(Boolean)
              .join(' ')}
            {...pressable(() => onStep(i))}
          >
            <span className={styles['step-index']}>{i + 1}</span>
            <span className={styles['step-name']}>{step.name}</span>
          </div>
        ))}
      </div>
    </div>
  );
}

/** Choosing messages, then the picture of them. The selector stays mounted so the choice survives the steps. */
export function Exporter({ session }: { session: Session }) {
  const [step, setStep] = useState(0);
  const [selection, setSelection] = useState<Set<string>>(() => new Set());
  const toExport = useMemo(
    () => messagesToExport(session.mask.context, session.messages, selection),
    [session.mask.context, session.messages, selection],
  );
  const loaded = useStoredTexts(toExport, session.ctype);
  const selectAll = useCallback((ids: string[]) => setSelection(new Set(ids)), []);

  return (
    <>
      <Steps current={step} onStep={setStep} />
      <div className={styles['message-exporter-body']} hidden={STEPS[step].value === 'preview'}>
        <MessageSelector session={session} selection={selection} onSelection={setSelection} onFirstLoad={selectAll} />
      </div>
      {STEPS[step].value === 'preview' && (
        <div className={styles['message-exporter-body']}>
          <ImagePreviewer messages={loaded.messages} topic={session.topic} ctype={session.ctype} />
        </div>
      )}
    </>
  );
}
