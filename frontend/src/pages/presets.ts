// The catalogue of provider presets. The core gives meaning to "custom",
// "sdwebui", "openrouter", "gemini" and "openai"; the others are labels.
export interface Preset {
  id: string;
  name: string;
  base_url: string;
  needs_key: boolean;
}

export const PRESETS: readonly Preset[] = [
  { id: 'openai', name: 'OpenAI', base_url: 'https://api.openai.com/v1', needs_key: true },
  { id: 'openrouter', name: 'OpenRouter', base_url: 'https://openrouter.ai/api/v1', needs_key: true },
  { id: 'anthropic', name: 'Anthropic', base_url: 'https://api.anthropic.com/v1', needs_key: true },
  { id: 'gemini', name: 'Gemini', base_url: 'https://generativelanguage.googleapis.com/v1beta/openai', needs_key: true },
  { id: 'mistral', name: 'Mistral', base_url: 'https://api.mistral.ai/v1', needs_key: true },
  { id: 'groq', name: 'Groq', base_url: 'https://api.groq.com/openai/v1', needs_key: true },
  { id: 'deepseek', name: 'DeepSeek', base_url: 'https://api.deepseek.com/v1', needs_key: true },
  { id: 'xai', name: 'xAI', base_url: 'https://api.x.ai/v1', needs_key: true },
  { id: 'together', name: 'Together', base_url: 'https://api.together.xyz/v1', needs_key: true },
  { id: 'fireworks', name: 'Fireworks', base_url: 'https://api.fireworks.ai/inference/v1', needs_key: true },
  { id: 'lmstudio', name: 'LM Studio (this computer)', base_url: 'http://127.0.0.1:1234/v1', needs_key: false },
  { id: 'sdwebui', name: 'Local image server', base_url: 'http://127.0.0.1:7860', needs_key: false },
  { id: 'custom', name: 'Custom (OpenAI-compatible)', base_url: '', needs_key: false },
];

export function presetById(id: string): Preset | undefined {
  return PRESETS.find((p) => p.id === id);
}

// A provider id from a display name: lower case, runs of other characters as
// "-", made unique against the ids in use.
export function deriveId(name: string, taken: readonly string[]): string {
  const base =
    name
      .toLowerCase()
      .normalize('NFKD')
      .replace(/[^a-z0-9_-]+/g, '-')
      .replace(/^-+|-+$/g, '') || 'provider';
  let id = base;
  for (let n = 2; taken.includes(id); n++) id = `${base}-${n}`;
  return id;
}

export function parseHeaders(text: string): Record<string, string> | undefined {
  const out: Record<string, string> = {};
  for (const line of text.split('\n')) {
    const i = line.indexOf(':');
    if (i <= 0) continue;
    const k = line.slice(0, i).trim();
    if (k) out[k] = line.slice(i + 1).trim();
  }
  return Object.keys(out).length ? out : undefined;
}

export function headersText(h: Record<string, string> | null | undefined): string {
  return h ? Object.entries(h).map(([k, v]) => `${k}: ${v}`).join('\n') : '';
}

export function parseModelList(text: string): string[] | undefined {
  const list = text
    .split(/[\n,]/)
    .map((s) => s.trim())
    .filter(Boolean);
  return list.length ? list : undefined;
}
