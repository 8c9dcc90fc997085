import {
  memo,
  useCallback,
  useEffect,
  useImperativeHandle,
  useMemo,
  useRef,
  useState,
  type ClipboardEvent,
  type KeyboardEvent,
  type Ref,
} from 'react';
import { flushSync } from 'react-dom';
import { invokeHost, onFilesDragging, onFilesDropped } from '@/client/bridge';
import { IconButton } from '@/components/ui/icon-button';
import { SendIcon } from '@/components/ui/icons';
import { popToast } from '@/components/ui/toast';
import { autoGrowTextArea, useMobileScreen } from '@/components/ui/window';
import { Locale } from '@/locales';
import { chatKind } from '@/store/chat-kinds';
import { useAppConfig } from '@/store/config';
import { leadingTrailingDebounce } from './debounce';
import {
  NEED_FIRST_STEP_TOAST,
  fill,
  fillOrExtend,
  insertText,
  keyAction,
  quote,
  quotePaths,
  replaceSelection,
  sendKind,
  type Edit,
  type FieldState,
} from './input-reactions';
import { attachedOf, draftOf, keepAttached, keepDraft, lastSentInput, rememberSentInput } from './input-memory';
import { useLater } from './use-later';
import { AttachmentChips } from './attachment-chips';
import { shownAttachments, withAttached, withoutAttachment, type Attachment } from './attachments';
import styles from './chat.module.css';

export const INPUT_ID = 'chat-input';

/** What the page's action callbacks do to the input. */
/** Keys that only change the next key: Shift between Escape and Tab still lets Shift+Tab leave the field. */
const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'Meta']);

export interface InputApi {
  /** `doinput`: replace the text, select the part to type over. */
  fill(text: string): void;
  /** `doinput2`: start a chain with the first text, or join the second at the caret. */
  fillOrExtend(first: string, second: string): void;
  /** `doinput3`: insert at the caret (quoted into an empty input). */
  insert(text: string): void;
  /** Puts `text` in the field whole, the caret at its end (a message being edited). */
  replace(text: string): void;
  focus(): void;
  blur(): void;
}

export interface InputPanelProps {
  ctype: string;
  apiRef: Ref<InputApi>;
  /** Sends a text the panel has taken out of the field; `hidden` for suggestions to the agent. */
  onSend: (text: string, hidden: boolean) => void;
  /** A click into the field: back to the newest messages. */
  onFieldClick: () => void;
}

function findField(): HTMLTextAreaElement | null {
  const el = document.getElementById(INPUT_ID);
  return el instanceof HTMLTextAreaElement ? el : null;
}

function fieldState(el: HTMLTextAreaElement | null): FieldState | null {
  return el ? { value: el.value, selectionStart: el.selectionStart, selectionEnd: el.selectionEnd } : null;
}

/**
 * Whether a paste carries files: as file items, or (as file managers on Linux
 * offer them) as a URI list of local files. The web view hides the addresses
 * of local files from the page, so an unreadable URI list counts as files; a
 * copied web link stays readable and is no file.
 */
export function clipboardHoldsFiles(data: Pick<DataTransfer, 'files' | 'types' | 'getData'>): boolean {
  if (data.files.length > 0 || data.types.includes('Files')) return true;
  if (!data.types.includes('text/uri-list')) return false;
  const uris = data.getData('text/uri-list');
  return uris === '' || uris.split(/\r?\n/).some((line) => line.startsWith('file://'));
}

function isTextField(el: Element | null): el is HTMLTextAreaElement | HTMLInputElement {
  return el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement;
}

/** The input strip: the field with its shortcuts, paste and file picking, and the send button. */
export const InputPanel = memo(function InputPanel({ ctype, apiRef, onSend, onFieldClick }: InputPanelProps) {
  const fieldRef = useRef<HTMLTextAreaElement>(null);
  const [text, setTextState] = useState(() => draftOf(ctype));
  // Always current, for reactions that run before the next render.
  const mirror = useRef(text);
  const composing = useRef(false);
  const [rows, setRows] = useState(2);
  const isMobile = useMobileScreen();
  const submitKey = useAppConfig((s) => s.submitKey);
  const fontSize = useAppConfig((s) => s.fontSize);
  const fontFamily = useAppConfig((s) => s.fontFamily);

  const later = useLater();

  const tabReleased = useRef(false);
  const setText = useCallback(
    (value: string) => {
      mirror.current = value;
      keepDraft(ctype, value);
      setTextState(value);
    },
    [ctype],
  );

  // Files the user attached; each shows as a chip while its quoted path is in the text.
  const [attached, setAttachedState] = useState(() => attachedOf(ctype));
  const setAttached = useCallback(
    (list: readonly Attachment[]) => {
      keepAttached(ctype, list);
      setAttachedState(list);
    },
    [ctype],
  );
  const attach = useCallback((paths: readonly string[]) => setAttached(withAttached(attachedOf(ctype), paths)), [ctype, setAttached]);
  const removeAttachment = useCallback(
    (path: string) => {
      setText(withoutAttachment(mirror.current, path));
      setAttached(attachedOf(ctype).filter((a) => a.path !== path));
    },
    [ctype, setAttached, setText],
  );
  const [filesOver, setFilesOver] = useState(false);
  useEffect(() => onFilesDragging(setFilesOver), []);

  /** Sets the text and lets the field take it at once, so a caret can be placed right away. */
  const applyEdit = useCallback(
    (edit: Edit, delayMs: number, focus = false) => {
      flushSync(() => setText(edit.text));
      const field = findField();
      if (field && edit.caretNow !== undefined) field.setSelectionRange(edit.caretNow, edit.caretNow);
      if (edit.select) {
        const [start, end] = edit.select;
        later(delayMs, () => {
          const f = findField();
          if (!f) return;
          if (focus) f.focus();
          f.setSelectionRange(start, end);
        });
      }
    },
    [later, setText],
  );

  // Rows follow the text, measured at most every 100 ms (first and last change of a burst).
  const mobileRef = useRef(isMobile);
  const measureRows = useMemo(
    () =>
      leadingTrailingDebounce(() => {
        const field = fieldRef.current;
        const measured = field ? autoGrowTextArea(field) : 1;
        setRows(Math.min(20, Math.max(mobileRef.current ? 2 : 3, measured)));
      }, 100),
    [],
  );
  useEffect(() => {
    mobileRef.current = isMobile;
    measureRows();
  }, [text, isMobile, measureRows]);

  useEffect(() => {
    const start = () => (composing.current = true);
    const end = () => (composing.current = false);
    window.addEventListener('compositionstart', start);
    window.addEventListener('compositionend', end);
    return () => {
      window.removeEventListener('compositionstart', start);
      window.removeEventListener('compositionend', end);
      measureRows.cancel();
    };
  }, [measureRows]);

  // Files dropped on the window (the Host reads the drop): their paths go in at the caret, quoted, as a
  // paste of files does; the field need not have had the focus.
  useEffect(
    () =>
      onFilesDropped((paths) => {
        const field = fieldRef.current;
        if (!field) return;
        const value = mirror.current;
        const r = replaceSelection(
          { value, selectionStart: field.selectionStart ?? value.length, selectionEnd: field.selectionEnd ?? value.length },
          quotePaths(paths),
        );
        flushSync(() => setText(r.text));
        attach(paths);
        field.focus();
        field.setSelectionRange(r.caret, r.caret);
      }),
    [setText, attach],
  );

  const send = useCallback(() => {
    const value = mirror.current;
    const kind = sendKind(value);
    if (kind === 'nothing') return;
    setText('');
    setAttached([]);
    if (kind === 'hidden') {
      onSend(value, true);
      return;
    }
    rememberSentInput(ctype, value);
    onSend(value, false);
    fieldRef.current?.focus();
  }, [ctype, onSend, setText, setAttached]);

  useImperativeHandle(
    apiRef,
    () => ({
      fill(value) {
        applyEdit(fill(value), 200, true);
      },
      fillOrExtend(first, second) {
        const result = fillOrExtend(mirror.current, fieldState(findField()), first, second);
        if (result === 'toast') popToast(NEED_FIRST_STEP_TOAST);
        else if (result) applyEdit(result, 100, true);
      },
      insert(value) {
        const result = insertText(mirror.current, fieldState(findField()), value);
        if (result) applyEdit(result, 100, true);
      },
      replace(value) {
        applyEdit({ text: value, select: [value.length, value.length] }, 0, true);
      },
      focus() {
        fieldRef.current?.focus();
      },
      blur() {
        fieldRef.current?.blur();
      },
    }),
    [applyEdit],
  );

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    // Tab types quotes here; Escape first lets the next Tab (or Shift+Tab) move the focus on, as in a browser.
    const released = tabReleased.current;
    if (!MODIFIER_KEYS.has(e.key)) tabReleased.current = e.key === 'Escape';
    if (released && e.key === 'Tab') return;
    const el = e.currentTarget;
    const action = keyAction(
      {
        key: e.key,
        keyCode: e.keyCode,
        isComposing: e.nativeEvent.isComposing,
        altKey: e.altKey,
        ctrlKey: e.ctrlKey,
        shiftKey: e.shiftKey,
        metaKey: e.metaKey,
      },
      mirror.current,
      { value: el.value, selectionStart: el.selectionStart, selectionEnd: el.selectionEnd },
      submitKey,
      composing.current,
    );
    switch (action.kind) {
      case 'lineBreak':
        e.preventDefault();
        applyEdit(action.edit, 100);
        break;
      case 'recall':
        e.preventDefault();
        setText(lastSentInput(ctype));
        break;
      case 'tab':
        e.preventDefault();
        if (action.edit) applyEdit(action.edit, 100);
        break;
      case 'send':
        e.preventDefault();
        send();
        break;
      case 'default':
        break;
    }
  };

  /** Puts pasted text in place of the selection of the focused field, if it is still ours. */
  const insertPasted = (inserted: string) => {
    const focused = document.activeElement;
    if (!isTextField(focused) || focused !== fieldRef.current) return;
    const r = replaceSelection(
      { value: focused.value, selectionStart: focused.selectionStart ?? 0, selectionEnd: focused.selectionEnd ?? 0 },
      inserted,
    );
    setText(r.text);
    later(50, () => fieldRef.current?.setSelectionRange(r.caret, r.caret));
  };

  const pasteImage = async () => {
    try {
      const path = await invokeHost<string>('get_pasted_image');
      if (path) {
        insertPasted(quote(path));
        attach([path]);
      }
    } catch {
      // No picture on the clipboard: the field's own paste has done its work.
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    if (clipboardHoldsFiles(e.clipboardData)) {
      e.preventDefault();
      // No paths (the web view may announce a picture as a file) means: look for a picture.
      invokeHost<string[]>('get_pasted_file_paths').then(
        (paths) => {
          if (!paths || paths.length === 0) return pasteImage();
          insertPasted(quotePaths(paths));
          attach(paths);
        },
        () => pasteImage(),
      );
      return;
    }
    void pasteImage();
  };

  const pickFile = () => {
    invokeHost<string>('open_file_dialog').then(
      (path) => {
        if (!path) return;
        setText(mirror.current + quote(path));
        attach([path]);
      },
      () => {
        // A cancelled dialog changes nothing.
      },
    );
  };

  return (
    <div className={styles['chat-input-panel']} data-files-over={filesOver ? 'true' : undefined}>
      {filesOver && <div className={styles['chat-input-drop-hint']}>{Locale.Chat.Attachments.DropHere}</div>}
      <AttachmentChips attachments={shownAttachments(attached, text)} onRemove={removeAttachment} />
      <label className={styles['chat-input-panel-inner']} htmlFor={INPUT_ID}>
        <textarea
          id={INPUT_ID}
          ref={fieldRef}
          className={styles['chat-input']}
          placeholder={Locale.Chat[chatKind(ctype).placeholderKey]}
          value={text}
          rows={rows}
          style={{ fontSize: `${fontSize}px`, fontFamily: fontFamily || 'inherit' }}
          onChange={(e) => setText(e.currentTarget.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          onClick={onFieldClick}
        />
        <button type="button" className={styles['chat-input-file']} onClick={pickFile}>
          +
        </button>
        <IconButton icon={<SendIcon />} text={Locale.Chat.Send} className={styles['chat-input-send']} type="primary" onClick={send} />
      </label>
    </div>
  );
});
