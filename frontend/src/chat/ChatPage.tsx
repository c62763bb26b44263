import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke } from '../bridge/bridge';
import { navigate } from '../router';
import type { Chat, ChatMessage, ChatSummary, RemoteModel } from '../types';
import { ConfirmDialog, ErrorText, formatTime, useLoad } from '../ui/common';
import { PlaceLink } from '../ui/places';
import { SetupSheet } from '../desktop/StartSheets';
import { VirtualList } from '../ui/VirtualList';
import { Composer, drafts, type ComposerHandle } from './Composer';
import { newChatId, nowText, sameChat, titleFrom } from './logic';
import { MessageList } from './MessageList';
import { loadMarkdown } from '../markdown/lazy';
import { AUTO, canChat, ModelPicker, NoAutoPick, useAutoPick } from '../ui/ModelPicker';
import { MODEL_PREF } from './modelChoice';
import { useReplies } from './replies';
import { NO_AUTO_MODEL, resolveModel, stageTurn } from './turn';

const NO_MESSAGES: ChatMessage[] = [];
const STAGE_AFTER_MS = 50;
const NO_CHATS: ChatSummary[] = [];
const CHAT_ROW_HEIGHT = 30;

// The picker's choice; `remember` keeps it as the preference for new chats.
export function usePickerModel(): [string, (v: string, remember?: boolean) => void] {
  const [value, setValue] = useState<string>(() => localStorage.getItem(MODEL_PREF) ?? AUTO);
  const set = useCallback((v: string, remember = true) => {
    setValue(v);
    if (remember) localStorage.setItem(MODEL_PREF, v);
  }, []);
  return [value, set];
}

// What the chat page keeps while another page is shown: the open chat (and,
// in the composer, the half-typed message of each chat).
const session = { openId: null as string | null };

// The chats shown last, newest last: drawn at once when opened again.
const recent = new Map<string, Chat>();
const RECENT_CHATS = 3;

function remember(chat: Chat): void {
  recent.delete(chat.id);
  recent.set(chat.id, chat);
  for (const id of recent.keys()) {
    if (recent.size <= RECENT_CHATS) break;
    recent.delete(id);
  }
}

export function resetChatSession(): void {
  session.openId = null;
  drafts.clear();
  recent.clear();
}

// Shown in a new chat when no model can answer yet.
function NoModel() {
  return (
    <div className="card empty-state" data-testid="chat-no-model">
      <h2>No model is ready to chat yet</h2>
      <p>
        Install a local model in <PlaceLink to="/models">Local models</PlaceLink>, or add a provider and its key in{' '}
        <PlaceLink to="/providers">Cloud providers</PlaceLink>.
      </p>
    </div>
  );
}

export function ChatPage({ chatId }: { chatId: string | null }) {
  const store = useReplies();
  const chats = useLoad(() => invoke<ChatSummary[]>('list_chats'));
  const models = useLoad(() => invoke<RemoteModel[]>('list_all_models'));
  const [modelValue, setModelValue] = usePickerModel();
  const auto = useAutoPick(modelValue === AUTO ? 'chat' : null);
  const [chat, setChat] = useState<Chat | null>(null);
  const [openError, setOpenError] = useState<unknown>(null);
  const [think, setThink] = useState(false);
  const [sending, setSending] = useState(false);
  const [sendError, setSendError] = useState<unknown>(null);
  const [confirmDelete, setConfirmDelete] = useState<ChatSummary | null>(null);
  const openId = useRef<string | null>(null);
  openId.current = chat?.id ?? null;
  const composer = useRef<ComposerHandle>(null);

  // The open chat comes back when the page does.
  useEffect(() => {
    if (!chatId && session.openId) navigate(`/chat?id=${encodeURIComponent(session.openId)}`, true);
  }, [chatId]);

  useEffect(() => {
    setSendError(null);
    if (!chatId) {
      if (!session.openId) setChat(null);
      setOpenError(null);
      return;
    }
    session.openId = chatId;
    if (openId.current === chatId) return;
    let live = true;
    setOpenError(null);
    // A chat open before is drawn at once, as it was, while the store's copy
    // is read; that one replaces it when they differ.
    const known = recent.get(chatId);
    if (known) {
      setChat(known);
      if (known.model) setModelValue(known.model, false);
    }
    // The renderer loads with the chat, so that its messages draw rendered.
    Promise.all([invoke<Chat | null>('get_chat', { id: chatId }), loadMarkdown()]).then(
      ([c]) => {
        if (!live) return;
        if (!c) recent.delete(chatId);
        if (c && known && sameChat(c, known)) return;
        setOpenError(c ? null : 'That chat no longer exists.');
        if (!c) session.openId = null;
        setChat(c);
        if (c?.model) setModelValue(c.model, false);
      },
      (e) => {
        if (!live) return;
        recent.delete(chatId);
        if (known) setChat(null);
        setOpenError(e);
      },
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chatId]);

  useEffect(() => {
    if (chat) remember(chat);
  }, [chat]);

  const running = store.get(chat?.id);
  const outcome = store.outcome(chat?.id);
  const runningIds = new Set(store.all().map((r) => r.chatId));

  // The next request of an idle chat goes to the host ahead of its turn, once
  // the chat has stayed as shown for a moment: a reply that ends changes the
  // shown chat twice in a row.
  useEffect(() => {
    if (!chat || running) return;
    const timer = setTimeout(() => void stageTurn(chat), STAGE_AFTER_MS);
    return () => clearTimeout(timer);
  }, [chat, running]);

  // A reply that ended: show the conversation as it was stored.
  useEffect(() => {
    if (outcome?.chat && outcome.chat.id === openId.current) setChat(outcome.chat);
  }, [outcome]);

  // A reply stored anywhere changes the list's counts (a sent message reloads
  // it by itself).
  const seenStored = useRef(store.stored);
  useEffect(() => {
    if (seenStored.current === store.stored) return;
    seenStored.current = store.stored;
    chats.reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store.stored]);

  const busy = !!running || sending;
  // The newest message comes into view when the chat or its reply changes.
  const bottomKey = useMemo(() => ({}), [chat, running]);

  // Sends the composer's text; true when it was sent.
  const send = async (typed: string): Promise<boolean> => {
    const text = typed.trim();
    if (!text || busy) return false;
    setSendError(null);
    setSending(true);
    try {
      const [{ model }] = await Promise.all([resolveModel(modelValue), loadMarkdown()]);
      const now = nowText();
      const base: Chat = chat ?? { id: newChatId(), title: titleFrom(text), model, messages: [], created_at: now, updated_at: now };
      if (chat) store.clearOutcome(chat.id);
      const withUser = await store.send({ ...base, model }, text, think);
      session.openId = withUser.id;
      setChat(withUser);
      openId.current = withUser.id;
      if (chatId !== withUser.id) navigate(`/chat?id=${encodeURIComponent(withUser.id)}`, true);
      chats.reload();
      return true;
    } catch (e) {
      setSendError(e);
      return false;
    } finally {
      setSending(false);
    }
  };

  // A failed reply: ask again for the same message, which is stored already.
  const retry = () => {
    if (!chat || busy) return;
    setSendError(null);
    store.clearOutcome(chat.id);
    store.start(chat, think);
  };

  const cancel = () => {
    if (chat) store.stop(chat.id).catch((e) => setSendError(e));
  };

  const newChat = () => {
    session.openId = null;
    setChat(null);
    setSendError(null);
    navigate('/chat');
    composer.current?.focus();
  };

  const doDelete = async (c: ChatSummary) => {
    setConfirmDelete(null);
    try {
      if (runningIds.has(c.id)) await store.stop(c.id);
      await invoke('delete_chat', { id: c.id });
      drafts.delete(c.id);
      recent.delete(c.id);
      if (chat?.id === c.id) newChat();
      chats.reload();
    } catch (e) {
      setSendError(e);
    }
  };

  const autoFoundNothing = modelValue === AUTO && auto.loaded && !auto.pick && !auto.error;
  const noModel = !chat && models.value?.length === 0 && autoFoundNothing;
  const noPick = !noModel && models.value !== undefined && (autoFoundNothing || errorText(sendError) === NO_AUTO_MODEL);
  const lastUser = chat?.messages.at(-1)?.role === 'user';
  const failure = sendError ?? (outcome?.error || null);
  // Finding no model is told by the notes below, with their links.
  const error = errorText(failure) === NO_AUTO_MODEL ? null : failure;

  return (
    <div className="chat-page">
      <aside className="chat-list" aria-label="Conversations">
        <button onClick={newChat}>New chat</button>
        <ErrorText error={chats.error} />
        {/* Only the rows in view are drawn: a window idle on hundreds of
            chats would otherwise hold every row's elements. */}
        <VirtualList
          items={chats.value ?? NO_CHATS}
          rowHeight={CHAT_ROW_HEIGHT}
          height="fill"
          label="Chats"
          rowKey={(c) => c.id}
          render={(c) => (
            <div className={c.id === chat?.id ? 'chat-row selected' : 'chat-row'}>
              <button
                className="link chat-open"
                data-testid="chat-open"
                data-chat={c.id}
                onClick={() => navigate(`/chat?id=${encodeURIComponent(c.id)}`)}
                title={`${c.model} · ${formatTime(c.updated_at)}`}
              >
                {runningIds.has(c.id) ? (
                  <span className="running-mark" data-testid="chat-running" title="A reply is running" aria-label="replying" />
                ) : null}
                {c.title || 'Untitled'}
                <span className="muted small"> · {c.message_count}</span>
              </button>
              <button className="icon" aria-label={`Delete ${c.title}`} onClick={() => setConfirmDelete(c)}>
                ×
              </button>
            </div>
          )}
        />
      </aside>
      <section className="chat-main">
        <div className="row chat-toolbar">
          <ModelPicker models={models.value} value={modelValue} auto="chat" autoValue={AUTO} autoPick={auto} onChange={setModelValue} />
          <label className="check">
            <input type="checkbox" checked={think} onChange={(e) => setThink(e.target.checked)} /> Think
          </label>
        </div>
        <ErrorText error={models.error} />
        {modelValue === AUTO ? <ErrorText error={auto.error} /> : null}
        <ErrorText error={openError} />
        <MessageList
          chatId={chat?.id ?? null}
          messages={chat?.messages ?? NO_MESSAGES}
          thinking={(i) => (chat ? store.thinking(chat.id, i) : undefined)}
          stopped={(i) => !!chat && store.wasStopped(chat.id, i)}
          streaming={running?.stream ?? null}
          bottomKey={bottomKey}
        >
          {!chat && !models.value?.some(canChat) ? <SetupSheet /> : null}
          {noModel ? <NoModel /> : null}
        </MessageList>
        {error ? (
          <div className="row chat-error">
            <div className="grow">
              <ErrorText error={error} />
            </div>
            {outcome?.failed && lastUser && !busy ? (
              <button type="button" onClick={retry} data-testid="chat-retry">
                Retry
              </button>
            ) : null}
          </div>
        ) : null}
        {errorText(failure) === NO_AUTO_MODEL && models.value?.length === 0 && !noModel ? <NoModel /> : null}
        {noPick ? <NoAutoPick task="chat" /> : null}
        <Composer ref={composer} draftKey={chatId ?? chat?.id ?? ''} busy={busy} running={!!running} onSend={send} onCancel={cancel} />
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
