import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../bridge/bridge';
import { usePickerModel, useAutoPick } from '../chat/ChatPage';
import { newChatId, nowText, titleFrom } from '../chat/logic';
import { AUTO } from '../chat/ModelPicker';
import { ReplyStream } from '../chat/stream';
import { resolveModel, runTurn } from '../chat/turn';
import { StreamingReply } from '../markdown/Markdown';
import type { Chat } from '../types';
import { ErrorText } from '../ui/common';

// The quick-ask window: one question, one streamed answer, saved as a chat.
export function QuickPage() {
  const [modelValue] = usePickerModel();
  const auto = useAutoPick(modelValue === AUTO);
  const [input, setInput] = useState('');
  const [chat, setChat] = useState<Chat | null>(null);
  const [stream, setStream] = useState<ReplyStream | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [, setTick] = useState(0);
  const inputRef = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    inputRef.current?.focus();
    return listen('platform://quick-shown', () => inputRef.current?.focus());
  }, []);

  const ask = async () => {
    const text = input.trim();
    if (!text || stream?.state === 'streaming') return;
    setError(null);
    try {
      const { model } = await resolveModel(modelValue);
      const now = nowText();
      const c: Chat = {
        id: newChatId(),
        title: titleFrom(text),
        model,
        messages: [{ role: 'user', content: text }],
        created_at: now,
        updated_at: now,
      };
      setChat(c);
      const s = new ReplyStream();
      setStream(s);
      const r = await runTurn(c, false, s);
      setChat(r.chat);
      setError(s.state === 'error' ? s.error : r.saveError);
      setTick((t) => t + 1);
    } catch (e) {
      setError(e);
    }
  };

  const streaming = stream?.state === 'streaming';
  return (
    <div
      className="quick"
      data-testid="quick-page"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          if (streaming && chat) void invoke('chat_cancel', { chatId: chat.id }).catch(setError);
          else void invoke('platform_hide_quick').catch(() => {});
        }
      }}
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void ask();
        }}
      >
        <textarea
          ref={inputRef}
          aria-label="Ask"
          placeholder="Ask anything (Enter to send, Esc to close)"
          value={input}
          rows={3}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void ask();
            }
          }}
        />
      </form>
      <div className="muted small">
        {modelValue === AUTO ? `Auto${auto.pick ? `: ${auto.pick.model}` : ''}` : modelValue}
      </div>
      <ErrorText error={error} />
      {stream ? (
        <div className="quick-answer">
          <StreamingReply stream={stream} />
        </div>
      ) : null}
      {chat && stream && !streaming ? (
        <button
          onClick={() => void invoke('platform_open_main', { path: `/chat?id=${encodeURIComponent(chat.id)}` }).catch(setError)}
        >
          Continue in the main window
        </button>
      ) : null}
    </div>
  );
}
