import { forwardRef, useImperativeHandle, useRef, useState } from 'react';

// The half-typed message of each chat while the page is away ('' for a new one).
export const drafts = new Map<string, string>();

export interface ComposerHandle {
  focus(): void;
}

interface Props {
  // Whose draft the text is; the composer starts from that draft.
  draftKey: string;
  busy: boolean;
  running: boolean;
  // Sends the text; true when it was sent, which empties the composer.
  onSend(text: string): Promise<boolean>;
  onCancel(): void;
}

// The message being written. Its text lives here, so a keystroke renders this
// form alone and never the conversation above it.
export const Composer = forwardRef<ComposerHandle, Props>(function Composer(props, ref) {
  const { draftKey, busy, running, onSend, onCancel } = props;
  const [text, setTextState] = useState(() => drafts.get(draftKey) ?? '');
  const [shownKey, setShownKey] = useState(draftKey);
  const input = useRef<HTMLTextAreaElement>(null);
  useImperativeHandle(ref, () => ({ focus: () => input.current?.focus() }), []);

  // Another chat: its own draft.
  let value = text;
  if (shownKey !== draftKey) {
    value = drafts.get(draftKey) ?? '';
    setShownKey(draftKey);
    setTextState(value);
  }

  const setText = (v: string) => {
    setTextState(v);
    drafts.set(draftKey, v);
  };

  const send = async () => {
    if (!value.trim() || busy) return;
    const key = draftKey;
    if (await onSend(value)) {
      drafts.delete(key);
      setTextState('');
    }
  };

  return (
    <form
      className="composer"
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      <textarea
        ref={input}
        aria-label="Message"
        data-testid="chat-input"
        placeholder="Message (Enter to send, Shift+Enter for a new line)"
        value={value}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            void send();
          } else if (e.key === 'Escape' && running) {
            onCancel();
          }
        }}
      />
      {running ? (
        <button type="button" onClick={onCancel} data-testid="chat-stop">
          Stop
        </button>
      ) : (
        <button type="submit" disabled={!value.trim() || busy} data-testid="chat-send">
          Send
        </button>
      )}
    </form>
  );
});
