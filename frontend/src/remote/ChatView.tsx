// Chat with a model of the computer. The conversation stays in this
// browser; the reply streams in and can be cancelled.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { canChat } from '../ui/chatRule';
import { ErrorLine, PhoneMarkdown, useGet, usePhone } from './common';
import type { StreamHandle } from './transport';

export const CHAT_KEY = 'corvanthis.phone_chat';

interface WireMessage {
  role: 'user' | 'assistant';
  content: string;
}
export interface SavedChat {
  id: string;
  model: string;
  messages: WireMessage[];
}

function newId(): string {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function loadChat(storage: Pick<Storage, 'getItem'> = window.localStorage): SavedChat {
  try {
    const saved = JSON.parse(storage.getItem(CHAT_KEY) ?? 'null') as SavedChat | null;
    if (saved && typeof saved.id === 'string' && Array.isArray(saved.messages)) return saved;
  } catch {
    // a damaged entry starts a new conversation
  }
  return { id: newId(), model: '', messages: [] };
}

export interface ModelRow {
  id: string;
  label: string;
  output_text?: boolean | null;
}

// The models that chat, by the core's rule.
export function chatModels(rows: readonly ModelRow[] | null | undefined): ModelRow[] {
  return (rows ?? []).filter(canChat);
}

type ChatEvent = { type: 'token' | 'thinking'; text: string } | { type: 'done' } | { type: 'error'; message: string };

export function ChatView() {
  const api = usePhone();
  const models = useGet<ModelRow[]>('/api/models');
  const [chat, setChat] = useState<SavedChat>(() => loadChat());
  const [input, setInput] = useState('');
  const [reply, setReply] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const stream = useRef<StreamHandle | null>(null);
  const streaming = reply !== null;

  useEffect(() => {
    window.localStorage.setItem(CHAT_KEY, JSON.stringify(chat));
  }, [chat]);
  useEffect(() => () => stream.current?.close(), []);
  const model = chat.model || chatModels(models.data)[0]?.id || '';

  const send = (e: FormEvent) => {
    e.preventDefault();
    const text = input.trim();
    if (!text || streaming) return;
    const messages: WireMessage[] = [...chat.messages, { role: 'user', content: text }];
    setChat({ ...chat, model, messages });
    setInput('');
    setError(null);
    setReply('');
    let answer = '';
    const finish = () => {
      stream.current = null;
      setReply(null);
      if (answer) setChat((c) => ({ ...c, messages: [...c.messages, { role: 'assistant', content: answer }] }));
    };
    stream.current = api.stream('/api/chat', {
      method: 'POST',
      body: { chat_id: chat.id, model, messages },
      onEvent: (data) => {
        const ev = data as ChatEvent;
        if (ev.type === 'token') {
          answer += ev.text;
          setReply(answer);
        } else if (ev.type === 'error') {
          setError(ev.message);
        }
      },
      onEnd: (err) => {
        if (err) setError(err.message);
        finish();
      },
    });
  };
  const cancel = () => {
    void api.request('POST', '/api/chat/cancel', { chat_id: chat.id }).catch((e) => setError(String(e?.message ?? e)));
  };
  const clear = () => {
    stream.current?.close();
    stream.current = null;
    setReply(null);
    setChat({ id: newId(), model, messages: [] });
  };
  const last = chat.messages.length - 1;

  return (
    <section className="ph-chat">
      <h1>Chat</h1>
      <ErrorLine text={models.error} />
      <div className="ph-row">
        <select data-testid="chat-model" value={model} onChange={(e) => setChat({ ...chat, model: e.target.value })}>
          {chatModels(models.data).map((m) => (
            <option key={m.id} value={m.id}>
              {m.label || m.id}
            </option>
          ))}
        </select>
        <button type="button" className="ph-link" onClick={clear}>
          New chat
        </button>
      </div>
      <ol className="ph-messages">
        {chat.messages.map((m, i) => (
          <li key={i} className={`ph-msg ph-msg-${m.role}`}>
            {m.role === 'assistant' ? (
              <PhoneMarkdown text={m.content} testId={!streaming && i === last ? 'chat-reply' : undefined} />
            ) : (
              <p className="ph-pre-wrap">{m.content}</p>
            )}
          </li>
        ))}
        {streaming ? (
          <li className="ph-msg ph-msg-assistant">
            <PhoneMarkdown text={reply || '…'} testId="chat-reply" />
          </li>
        ) : null}
      </ol>
      <ErrorLine text={error} />
      <form className="ph-form" onSubmit={send}>
        <textarea data-testid="chat-input" rows={2} value={input} onChange={(e) => setInput(e.target.value)} />
        {streaming ? (
          <button type="button" data-testid="chat-cancel" onClick={cancel}>
            Cancel
          </button>
        ) : (
          <button type="submit" data-testid="chat-send" disabled={!input.trim() || !model}>
            Send
          </button>
        )}
      </form>
    </section>
  );
}
