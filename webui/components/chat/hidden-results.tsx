import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { markedReply } from '@/client/reply-marks';
import type { ActionHandlers } from '@/components/markdown/actions';
import { LazyMarkdown } from '@/components/markdown/lazy';
import { CloseIcon } from '@/components/ui/icons';
import styles from './chat.module.css';

/** A result stays this long, and longer by its length, unless the pointer or the focus is on it. */
const RESULT_SHOWN_MS = 8000;
const RESULT_MS_PER_CHAR = 40;
const RESULT_MAX_MS = 30000;
/** Cards shown at once; an older one goes when a newer one comes. */
const MAX_RESULTS = 3;

export interface HiddenResult {
  id: number;
  reply: string;
}

/** The results of hidden turns, newest last; the same text arriving again (a growing HTML result) shows once. */
export function useHiddenResults() {
  const [results, setResults] = useState<HiddenResult[]>([]);
  const nextId = useRef(0);
  const show = useCallback((reply: string) => {
    setResults((shown) => (shown.at(-1)?.reply === reply ? shown : [...shown.slice(1 - MAX_RESULTS), { id: nextId.current++, reply }]));
  }, []);
  const close = useCallback((id: number) => setResults((shown) => shown.filter((r) => r.id !== id)), []);
  return { results, show, close };
}

function ResultCard({
  result,
  onClose,
  handlers,
  fontSize,
  fontFamily,
}: {
  result: HiddenResult;
  onClose: (id: number) => void;
  handlers: Required<ActionHandlers>;
  fontSize: number;
  fontFamily: string;
}) {
  const [held, setHeld] = useState(false);
  useEffect(() => {
    if (held) return;
    const timer = setTimeout(() => onClose(result.id), Math.min(RESULT_MAX_MS, RESULT_SHOWN_MS + result.reply.length * RESULT_MS_PER_CHAR));
    return () => clearTimeout(timer);
  }, [held, onClose, result]);

  // An action in the result has done its work once used: the card goes with it.
  const closing = useMemo<Required<ActionHandlers>>(() => {
    const after =
      <A extends unknown[]>(run: (...args: A) => void) =>
      (...args: A) => {
        run(...args);
        onClose(result.id);
      };
    return {
      dosubmit: after(handlers.dosubmit),
      dosubmit_hid: after(handlers.dosubmit_hid),
      doUpdateMsg: after(handlers.doUpdateMsg),
      doinput: after(handlers.doinput),
      doinput2: after(handlers.doinput2),
      doinput3: after(handlers.doinput3),
    };
  }, [handlers, onClose, result.id]);

  return (
    <div
      className={styles['result-card']}
      role="status"
      data-hidden-result
      onMouseEnter={() => setHeld(true)}
      onMouseLeave={() => setHeld(false)}
      onFocus={() => setHeld(true)}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setHeld(false);
      }}
      onKeyDown={(event) => {
        if (event.key === 'Escape') onClose(result.id);
      }}
    >
      <button type="button" className={styles['result-close']} aria-label="关闭" title="关闭" onClick={() => onClose(result.id)}>
        <CloseIcon />
      </button>
      <div className={styles['result-body']}>
        {/* Drawn as a reply: a link in text the model wrote stays a label (the reply's authorship marks). */}
        <LazyMarkdown keyid={'hidden-result-' + result.id} content={markedReply(result.reply)} fontSize={fontSize} fontFamily={fontFamily} {...closing} />
      </div>
    </div>
  );
}

/** Results of hidden turns as small cards above the input: they grow with their text up to a bound, then scroll. */
export function HiddenResults(props: {
  results: HiddenResult[];
  onClose: (id: number) => void;
  handlers: Required<ActionHandlers>;
  fontSize: number;
  fontFamily: string;
}) {
  const { results, ...rest } = props;
  if (results.length === 0) return null;
  return (
    <div className={styles['result-stack']}>
      {results.map((result) => (
        <ResultCard key={result.id} result={result} {...rest} />
      ))}
    </div>
  );
}
