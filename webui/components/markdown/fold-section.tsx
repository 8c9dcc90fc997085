import { memo, useReducer, type MouseEvent, type SyntheticEvent } from 'react';
import { foldKey, isFoldOpen, setFoldOpen, type FoldPart, type Part } from './fold';
import { MarkdownText } from './markdown-text';

function samePart(a: Part, b: Part): boolean {
  if (a.type === 'text') return b.type === 'text' && a.content === b.content;
  return b.type === 'fold' && a.id === b.id && a.title === b.title && sameParts(a.children, b.children);
}

function sameParts(a: readonly Part[], b: readonly Part[]): boolean {
  return a === b || (a.length === b.length && a.every((part, i) => samePart(part, b[i])));
}

interface FoldProps {
  part: FoldPart;
  level: number;
  index: number;
}

/**
 * A fold section. Its open state lives in the page-wide fold memory, so it is
 * read again whenever the section is drawn; closed, its children cost nothing.
 */
const FoldSection = memo(
  function FoldSection({ part, level, index }: FoldProps) {
    const key = foldKey(part.id, level, index);
    const [, redraw] = useReducer((n: number) => n + 1, 0);
    const open = isFoldOpen(key);

    const onToggle = (event: SyntheticEvent<HTMLDetailsElement>) => {
      const nowOpen = event.currentTarget.open;
      if (nowOpen === isFoldOpen(key)) return;
      setFoldOpen(key, nowOpen);
      redraw();
    };
    const onClose = (event: MouseEvent) => {
      event.preventDefault();
      event.stopPropagation();
      setFoldOpen(key, false);
      redraw();
    };

    return (
      <details className="foldsummary" open={open} onToggle={onToggle}>
        <summary>{part.title}</summary>
        <div className="folddiv">
          {open && (
            <>
              <PartList parts={part.children} level={level + 1} />
              <span className="linkin" role="button" tabIndex={0} onClick={onClose}>
                👆收起
              </span>
            </>
          )}
        </div>
      </details>
    );
  },
  (prev, next) => prev.level === next.level && prev.index === next.index && samePart(prev.part, next.part),
);

/** A part list at one nesting level: text parts and fold sections drawn independently. */
export function PartList({ parts, level }: { parts: readonly Part[]; level: number }) {
  return parts.map((part, index) =>
    part.type === 'text' ? (
      <MarkdownText key={index} text={part.content} />
    ) : (
      <FoldSection key={index} part={part} level={level} index={index} />
    ),
  );
}
