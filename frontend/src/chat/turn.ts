import { Channel, errorText, invoke, invokeJson, stageText, withField } from '../bridge/bridge';
import type { Chat, ChatEvent, ChatMessage, ChatOptions, ModelChoice } from '../types';
import { chatOptions, wireMessages, withSystemPrompt } from './logic';
import type { ReplyStream } from './stream';

import { noAutoPickText } from '../ui/ModelPicker';

export const NO_AUTO_MODEL = noAutoPickText('chat');

// Resolves the picker's value to a model reference.
export async function resolveModel(value: string): Promise<{ model: string; pick: ModelChoice | null }> {
  if (value !== 'auto') return { model: value, pick: null };
  const pick = await invoke<ModelChoice | null>('ziruvevir_pick', { task: 'chat' });
  if (!pick) throw new Error(NO_AUTO_MODEL);
  return { model: pick.model, pick };
}

// What a turn sends besides the chat's id and model, made ready ahead of the
// call: the options, and the messages as JSON text.
export interface TurnRequest {
  options: ChatOptions;
  messages: string;
}

// The settings a turn's request reads: the system prompt, temperature and
// context length (null where unreadable).
export function turnSettings(): Promise<unknown[]> {
  return Promise.all(
    ['system_prompt', 'temperature', 'num_ctx'].map((key) => invoke<unknown>('get_setting', { key }).catch(() => null)),
  );
}

// The start of the next turn's request for a chat, made while the chat is
// idle: its messages (the system prompt first) as the JSON text of a list
// without its closing bracket. The host keeps the arguments' start, so the
// turn sends only its own message.
interface Staged {
  chatId: string;
  messages: readonly ChatMessage[];
  systemPrompt: string | null;
  conversation: string;
}
let staged: Staged | null = null;

const promptText = (systemPrompt: unknown): string | null => (typeof systemPrompt === 'string' ? systemPrompt : null);

// The arguments of chat_send begin with this, up to the last message.
const argsStart = (conversation: string): string => `{"messages":${conversation}`;

// Stages the start of the next turn of `chat`, its last stored conversation.
export async function stageTurn(chat: Chat): Promise<void> {
  if (!chat.messages.length) return;
  const systemPrompt = promptText(await invoke<unknown>('get_setting', { key: 'system_prompt' }).catch(() => null));
  const s = staged;
  if (s && s.chatId === chat.id && s.messages === chat.messages && s.systemPrompt === systemPrompt) return;
  const whole = withSystemPrompt(systemPrompt, JSON.stringify(wireMessages(null, chat.messages)));
  staged = { chatId: chat.id, messages: chat.messages, systemPrompt, conversation: whole.slice(0, -1) };
  stageText(argsStart(staged.conversation));
}

// The staged conversation when `messages` is the staged chat's with one more.
function stagedFor(chat: Chat): Staged | null {
  const s = staged;
  const m = chat.messages;
  if (!s || s.chatId !== chat.id || m.length !== s.messages.length + 1) return null;
  for (let i = 0; i < s.messages.length; i++) if (s.messages[i] !== m[i]) return null;
  return s;
}

// The request for `chat` (whose last message is the user's). The messages
// are serialised at once, while the settings are read, or only the last one
// when the rest were staged.
export function prepareTurn(chat: Chat, think: boolean, settings = turnSettings()): Promise<TurnRequest> {
  const s = stagedFor(chat);
  const conversation = s ? null : JSON.stringify(wireMessages(null, chat.messages));
  return settings.then(([systemPrompt, temperature, numCtx]) => {
    let messages: string;
    if (s && s.systemPrompt === promptText(systemPrompt))
      messages = `${s.conversation},${JSON.stringify(wireMessages(null, chat.messages.slice(-1))).slice(1)}`;
    else messages = withSystemPrompt(systemPrompt, conversation ?? JSON.stringify(wireMessages(null, chat.messages)));
    return { options: chatOptions(temperature, numCtx, think), messages };
  });
}

// Streams one reply for `chat` (whose last message is the user's) into
// `stream`; resolves once the stream has ended, whatever way. `request` is
// the one prepareTurn made for this chat, when it was made ahead.
export async function runTurn(chat: Chat, think: boolean, stream: ReplyStream, request?: Promise<TurnRequest>): Promise<void> {
  const { options, messages } = await (request ?? prepareTurn(chat, think));
  const channel = new Channel<ChatEvent>((ev) => stream.handle(ev));
  const ended = new Promise<void>((resolve) => stream.onEnd(resolve));
  try {
    const args = JSON.stringify({ chatId: chat.id, model: chat.model, options, onEvent: channel });
    await invokeJson<null>('chat_send', withField(args, 'messages', messages));
    // The answer follows the final event; a stream that sent none has failed.
    stream.fail('The reply ended without a final event.');
  } catch (e) {
    stream.fail(errorText(e));
  } finally {
    channel.close();
  }
  await ended;
}
