import { Channel, errorText, invoke, invokeJson, withField } from '../bridge/bridge';
import type { Chat, ChatEvent, ChatOptions, ModelChoice } from '../types';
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

// The request for `chat` (whose last message is the user's). The messages
// are serialised at once, while the settings are read.
export function prepareTurn(chat: Chat, think: boolean, settings = turnSettings()): Promise<TurnRequest> {
  const conversation = JSON.stringify(wireMessages(null, chat.messages));
  return settings.then(([systemPrompt, temperature, numCtx]) => ({
    options: chatOptions(temperature, numCtx, think),
    messages: withSystemPrompt(systemPrompt, conversation),
  }));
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
