// The core's one rule of which models chat: the listing's word on text output
// when it gives one, else a model name without "embed" (any case); of a model
// reference only the part after the first "::" is read.
export function canChat(m: { id: string; output_text?: boolean | null }): boolean {
  if (m.output_text != null) return m.output_text;
  const at = m.id.indexOf('::');
  return !(at >= 0 ? m.id.slice(at + 2) : m.id).toLowerCase().includes('embed');
}
