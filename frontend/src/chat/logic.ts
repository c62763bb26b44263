import type { Chat, ChatMessage, ChatMetrics, ChatOptions } from '../types';
import { countText, cutChars } from '../ui/text';

export function newChatId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return 'c' + Date.now().toString(36) + Math.random().toString(36).slice(2);
}

export function nowText(): string {
  return new Date().toISOString();
}

// Whether two readings of a chat hold the same conversation.
export function sameChat(a: Chat, b: Chat): boolean {
  if (a === b) return true;
  if (a.id !== b.id || a.title !== b.title || a.model !== b.model || a.updated_at !== b.updated_at) return false;
  if (a.created_at !== b.created_at || a.messages.length !== b.messages.length) return false;
  return a.messages.every((m, i) => sameJson(m, b.messages[i]));
}

// Structural equality of JSON values; keys in any order.
function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a).filter((k) => (a as Record<string, unknown>)[k] !== undefined);
  const kb = Object.keys(b).filter((k) => (b as Record<string, unknown>)[k] !== undefined);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => sameJson((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

export function titleFrom(text: string): string {
  const line = text.trim().split('\n')[0].trim();
  if (!line) return 'New chat';
  return cutChars(line, 60);
}

// What chat_send gets: the system prompt first, then role and content only.
export function wireMessages(systemPrompt: unknown, messages: ChatMessage[]): ChatMessage[] {
  const out: ChatMessage[] = [];
  if (typeof systemPrompt === 'string' && systemPrompt.trim()) out.push({ role: 'system', content: systemPrompt });
  for (const m of messages) out.push({ role: m.role, content: m.content });
  return out;
}

// The JSON text of wireMessages(systemPrompt, m) from that of wireMessages(null, m).
export function withSystemPrompt(systemPrompt: unknown, conversation: string): string {
  const [system] = wireMessages(systemPrompt, []);
  if (!system) return conversation;
  const head = JSON.stringify(system);
  return conversation === '[]' ? `[${head}]` : `[${head},${conversation.slice(1)}`;
}

export function chatOptions(temperature: unknown, numCtx: unknown, think: boolean): ChatOptions {
  const o: ChatOptions = {};
  if (typeof temperature === 'number' && Number.isFinite(temperature)) o.temperature = temperature;
  if (typeof numCtx === 'number' && Number.isInteger(numCtx) && numCtx >= 0) o.num_ctx = numCtx;
  if (think) o.think = true;
  return o;
}

export function metricsLine(m: ChatMetrics): string {
  const parts: string[] = [];
  if (m.eval_count != null) parts.push(countText(m.eval_count, 'token'));
  if (m.tokens_per_second != null) parts.push(`${m.tokens_per_second.toFixed(1)} tok/s`);
  if (m.time_to_first_token_ms != null) parts.push(`first token ${m.time_to_first_token_ms} ms`);
  if (m.total_ms != null) parts.push(`total ${(m.total_ms / 1000).toFixed(1)} s`);
  if (m.prompt_tokens != null) parts.push(`${m.prompt_tokens} prompt tokens`);
  if (m.cached_tokens != null) parts.push(`${m.cached_tokens} cached`);
  if (m.cost != null) parts.push(moneyText(m.cost));
  return parts.join(' · ');
}

// Dollars: two decimals from a cent on, four below, and never "$0.0000" for
// a cost that is not nothing.
export function moneyText(v: number): string {
  if (v === 0) return '$0';
  if (v > 0 && v < 0.00005) return '<$0.0001';
  return `$${v < 0.01 ? v.toFixed(4) : v.toFixed(2)}`;
}
