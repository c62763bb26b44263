import { Channel, errorText, invoke } from '../bridge/bridge';
import type { Chat, ChatEvent, ModelChoice } from '../types';
import { chatOptions, wireMessages } from './logic';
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

// Streams one reply for `chat` (whose last message is the user's) into
// `stream`; resolves once the stream has ended, whatever way.
export async function runTurn(chat: Chat, think: boolean, stream: ReplyStream): Promise<void> {
  const [systemPrompt, temperature, numCtx] = await Promise.all([
    invoke<unknown>('get_setting', { key: 'system_prompt' }).catch(() => null),
    invoke<unknown>('get_setting', { key: 'temperature' }).catch(() => null),
    invoke<unknown>('get_setting', { key: 'num_ctx' }).catch(() => null),
  ]);
  const channel = new Channel<ChatEvent>((ev) => stream.handle(ev));
  const ended = new Promise<void>((resolve) => stream.onEnd(resolve));
  try {
    await invoke<null>('chat_send', {
      chatId: chat.id,
      model: chat.model,
      messages: wireMessages(systemPrompt, chat.messages),
      options: chatOptions(temperature, numCtx, think),
      onEvent: channel,
    });
    // The answer follows the final event; a stream that sent none has failed.
    stream.fail('The reply ended without a final event.');
  } catch (e) {
    stream.fail(errorText(e));
  } finally {
    channel.close();
  }
  await ended;
}
