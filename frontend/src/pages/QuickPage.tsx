import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../bridge/bridge';
import { usePickerModel } from '../chat/ChatPage';
import { newChatId, nowText, titleFrom } from '../chat/logic';
import { AUTO, useAutoPick } from '../ui/ModelPicker';
import { useReplies } from '../chat/replies';
import { resolveModel } from '../chat/turn';
import { loadMarkdown, Markdown, StreamingReply } from '../markdown/lazy';
import type { Chat } from '../types';
import { ErrorText } from '../ui/common';

// The quick-ask window: one question, one streamed answer, saved as a chat.
export function QuickPage() {
  const [modelValue] = usePickerModel();
  const auto = useAutoPick(modelValue === AUTO ? 'chat' : null);
  const [input, setInput] = useState('');
  const [chat, setChat] = useState<Chat | null>(null);
  const [error, setError] = useState<unknown>(null);
  const store = useReplies();
  const running = store.get(chat?.id);
  const outcome = store.outcome(chat?.id);
  const inputRef = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    inputRef.current?.focus();
    return listen('platform://quick-shown', () => inputRef.current?.focus());
  }, []);

  const ask = async () => {
    const text = input.trim();
    if (!text || running) return;
    setError(null);
    try {
      const [{ model }] = await Promise.all([resolveModel(modelValue), loadMarkdown()]);
      const now = nowText();
      const c: Chat = {
        id: newChatId(),
        title: titleFrom(text),
        model,
        messages: [],
        created_at: now,
        updated_at: now,
      };
      setChat(await store.send(c, text, false));
    } catch (e) {
      setError(e);
    }
  };

  const streaming = !!running;
  const answer = outcome?.chat?.messages.at(-1);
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
      <ErrorText error={error ?? outcome?.error} />
      {running ? (
        <div className="quick-answer">
          <StreamingReply stream={running.stream} />
        </div>
      ) : answer?.role === 'assistant' ? (
        <div className="quick-answer">
          <Markdown text={answer.content} />
        </div>
      ) : null}
      {chat && outcome ? (
        <button
          onClick={() => void invoke('platform_open_main', { path: `/chat?id=${encodeURIComponent(chat.id)}` }).catch(setError)}
        >
          Continue in the main window
        </button>
      ) : null}
    </div>
  );
}
