import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { Markdown, StreamingReply } from '../markdown/Markdown';
import { navigate } from '../router';
import type { Chat, ChatSummary, ModelChoice, RemoteModel } from '../types';
import { ConfirmDialog, ErrorText, formatTime, useLoad } from '../ui/common';
import { metricsLine, newChatId, nowText, titleFrom } from './logic';
import { AUTO, ModelPicker } from './ModelPicker';
import { ReplyStream } from './stream';
import { resolveModel, runTurn } from './turn';

const MODEL_PREF = 'chat.model';

// The picker's choice; `remember` keeps it as the preference for new chats.
export function usePickerModel(): [string, (v: string, remember?: boolean) => void] {
  const [value, setValue] = useState<string>(() => localStorage.getItem(MODEL_PREF) ?? AUTO);
  const set = useCallback((v: string, remember = true) => {
    setValue(v);
    if (remember) localStorage.setItem(MODEL_PREF, v);
  }, []);
  return [value, set];
}

export function useAutoPick(active: boolean) {
  const [pick, setPick] = useState<ModelChoice | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    if (!active) return;
    let live = true;
    invoke<ModelChoice | null>('ziruvevir_pick', { task: 'chat' }).then(
      (p) => live && (setPick(p), setError(null)),
      (e) => live && setError(e),
    );
    return () => {
      live = false;
    };
  }, [active]);
  return { pick, error };
}

export function ChatPage({ chatId }: { chatId: string | null }) {
  const chats = useLoad(() => invoke<ChatSummary[]>('list_chats'));
  const models = useLoad(() => invoke<RemoteModel[]>('list_all_models'));
  const [modelValue, setModelValue] = usePickerModel();
  const auto = useAutoPick(modelValue === AUTO);
  const [chat, setChat] = useState<Chat | null>(null);
  const [openError, setOpenError] = useState<unknown>(null);
  const [input, setInput] = useState('');
  const [think, setThink] = useState(false);
  const [stream, setStream] = useState<ReplyStream | null>(null);
  const [sendError, setSendError] = useState<unknown>(null);
  const [confirmDelete, setConfirmDelete] = useState<ChatSummary | null>(null);
  // Thinking of this session's replies, by chat id and message index; it is not stored.
  const [thoughts, setThoughts] = useState<Record<string, string>>({});
  const openId = useRef<string | null>(null);
  openId.current = chat?.id ?? null;
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const bottomRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!chatId) {
      setChat(null);
      return;
    }
    if (openId.current === chatId) return;
    let live = true;
    invoke<Chat | null>('get_chat', { id: chatId }).then(
      (c) => {
        if (!live) return;
        setOpenError(c ? null : 'That chat no longer exists.');
        setChat(c);
        if (c?.model) setModelValue(c.model, false);
      },
      (e) => live && setOpenError(e),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chatId]);

  useEffect(() => {
    bottomRef.current?.scrollIntoView?.({ block: 'end' });
  }, [chat, stream]);

  const streaming = stream?.state === 'streaming';

  const send = async () => {
    const text = input.trim();
    if (!text || streaming) return;
    setSendError(null);
    let model: string;
    try {
      model = (await resolveModel(modelValue)).model;
    } catch (e) {
      setSendError(e);
      return;
    }
    const now = nowText();
    const base: Chat = chat ?? { id: newChatId(), title: titleFrom(text), model, messages: [], created_at: now, updated_at: now };
    const withUser: Chat = { ...base, model, messages: [...base.messages, { role: 'user', content: text }], updated_at: now };
    setChat(withUser);
    openId.current = withUser.id;
    setInput('');
    const s = new ReplyStream();
    setStream(s);
    if (chatId !== withUser.id) navigate(`/chat?id=${encodeURIComponent(withUser.id)}`, true);
    {
      const { chat: saved, saveError } = await runTurn(withUser, think, s);
      if (s.hasThinking && saved.messages.length > withUser.messages.length) {
        const key = `${saved.id}:${saved.messages.length - 1}`;
        setThoughts((t) => ({ ...t, [key]: s.thinking }));
      }
      if (openId.current === saved.id) setChat(saved);
      chats.reload();
      setSendError(s.state === 'error' ? s.error : saveError);
    }
    setStream((cur) => (cur === s ? null : cur));
  };

  const cancel = () => {
    if (chat) invoke('chat_cancel', { chatId: chat.id }).catch((e) => setSendError(e));
  };

  const newChat = () => {
    if (streaming) return;
    setChat(null);
    setStream(null);
    setSendError(null);
    navigate('/chat');
    inputRef.current?.focus();
  };

  const doDelete = async (c: ChatSummary) => {
    setConfirmDelete(null);
    try {
      await invoke('delete_chat', { id: c.id });
      if (chat?.id === c.id) newChat();
      chats.reload();
    } catch (e) {
      setSendError(e);
    }
  };

  const lastIsStreamed = stream && chat;

  return (
    <div className="chat-page">
      <aside className="chat-list" aria-label="Conversations">
        <button onClick={newChat} disabled={streaming}>
          New chat
        </button>
        <ErrorText error={chats.error} />
        <ul>
          {(chats.value ?? []).map((c) => (
            <li key={c.id} className={c.id === chat?.id ? 'selected' : ''}>
              <button
                className="link chat-open"
                data-testid="chat-open"
                disabled={streaming}
                onClick={() => navigate(`/chat?id=${encodeURIComponent(c.id)}`)}
                title={`${c.model} · ${formatTime(c.updated_at)}`}
              >
                {c.title || 'Untitled'}
                <span className="muted small"> · {c.message_count}</span>
              </button>
              <button className="icon" aria-label={`Delete ${c.title}`} onClick={() => setConfirmDelete(c)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      </aside>
      <section className="chat-main">
        <div className="row chat-toolbar">
          <ModelPicker
            models={models.value ?? []}
            value={modelValue}
            autoPick={auto.pick}
            onChange={setModelValue}
          />
          <label className="check">
            <input type="checkbox" checked={think} onChange={(e) => setThink(e.target.checked)} /> Think
          </label>
        </div>
        <ErrorText error={models.error} />
        {modelValue === AUTO ? <ErrorText error={auto.error} /> : null}
        <ErrorText error={openError} />
        <div className="messages" aria-live="polite" data-testid="chat-messages">
          {chat?.messages.map((m, i) => (
            <div key={i} className={`msg msg-${m.role}`}>
              {thoughts[`${chat.id}:${i}`] ? (
                <details className="thinking">
                  <summary>Thinking</summary>
                  <pre>{thoughts[`${chat.id}:${i}`]}</pre>
                </details>
              ) : null}
              {m.role === 'assistant' ? <Markdown text={m.content} /> : <div className="plain">{m.content}</div>}
              {m.metrics ? <div className="muted small" data-testid="chat-metrics">{metricsLine(m.metrics)}</div> : null}
            </div>
          ))}
          {lastIsStreamed ? (
            <div className="msg msg-assistant">
              <StreamingReply stream={stream} />
            </div>
          ) : null}
          <div ref={bottomRef} />
        </div>
        <ErrorText error={sendError} />
        <form
          className="composer"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <textarea
            ref={inputRef}
            aria-label="Message"
            data-testid="chat-input"
            placeholder="Message (Enter to send, Shift+Enter for a new line)"
            value={input}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void send();
              } else if (e.key === 'Escape' && streaming) {
                cancel();
              }
            }}
          />
          {streaming ? (
            <button type="button" onClick={cancel}>
              Stop
            </button>
          ) : (
            <button type="submit" disabled={!input.trim()} data-testid="chat-send">
              Send
            </button>
          )}
        </form>
      </section>
      {confirmDelete ? (
        <ConfirmDialog
          title="Delete chat"
          message={`Delete "${confirmDelete.title}"? This cannot be undone.`}
          confirmLabel="Delete"
          onConfirm={() => void doDelete(confirmDelete)}
          onCancel={() => setConfirmDelete(null)}
        />
      ) : null}
    </div>
  );
}
