// Sprite studio records, the page's prompt for the claude program, reading
// its answer, and the exported files.

export interface Sprite {
  id: string;
  name: string;
  facesRight: boolean;
  fps: number;
  motion: string;
  anims: Record<string, string[][]>;
}

export function blankSprite(): Sprite {
  return { id: '', name: '', facesRight: true, fps: 6, motion: 'walker', anims: { move: [['  o  ', ' /|\\ ', ' / \\ ']] } };
}

// What the page asks the claude program for: frames in one JSON block.
export function claudePrompt(s: Sprite, idea: string): string {
  return [
    `Draw an ASCII-art sprite named "${s.name || s.id || 'sprite'}" for a small animated desktop character.`,
    idea.trim() ? `What it is: ${idea.trim()}` : '',
    `It ${s.facesRight ? 'faces right' : 'faces left'} and moves as a ${s.motion || 'walker'}, played at ${s.fps} frames per second.`,
    'Answer with exactly one JSON code block and nothing else, of this form:',
    '```json',
    '{"anims": {"move": [["line 1", "line 2"], ["line 1", "line 2"]], "idle": [["line 1", "line 2"]]}}',
    '```',
    'Each animation is a list of frames and each frame a list of text lines. "move" is required and has 4 to 8 frames.',
    'Every frame has the same number of lines, at most 12, and the lines are at most 24 characters wide. Use plain ASCII.',
  ]
    .filter(Boolean)
    .join('\n');
}

function frameOf(v: unknown): string[] | null {
  if (typeof v === 'string') return v.replace(/\r/g, '').split('\n');
  if (Array.isArray(v) && v.every((l) => typeof l === 'string')) return v as string[];
  return null;
}

function animsOf(v: unknown): Record<string, string[][]> | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const out: Record<string, string[][]> = {};
  for (const [name, frames] of Object.entries(v as Record<string, unknown>)) {
    if (!Array.isArray(frames) || frames.length === 0) return null;
    const read = frames.map(frameOf);
    if (read.some((f) => f === null)) return null;
    out[name] = read as string[][];
  }
  return 'move' in out ? out : null;
}

// The animations of a claude answer, or null when it holds none that read.
export function readClaudeAnswer(answer: string): Record<string, string[][]> | null {
  const blocks = [...answer.matchAll(/```(?:json)?[ \t]*\r?\n([\s\S]*?)```/g)].map((m) => m[1]);
  const first = answer.indexOf('{');
  const last = answer.lastIndexOf('}');
  if (first !== -1 && last > first) blocks.push(answer.slice(first, last + 1));
  for (const text of blocks) {
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      continue;
    }
    const anims = animsOf((value as { anims?: unknown } | null)?.anims ?? value);
    if (anims) return anims;
  }
  return null;
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

export function exportText(s: Sprite, kind: 'txt' | 'html'): string {
  if (kind === 'txt') {
    const parts = [`${s.name} (${s.id})`, `fps ${s.fps} · ${s.motion} · ${s.facesRight ? 'faces right' : 'faces left'}`, ''];
    for (const [name, frames] of Object.entries(s.anims)) {
      parts.push(`[${name}]`);
      frames.forEach((f, i) => parts.push(`-- frame ${i + 1}`, ...f));
      parts.push('');
    }
    return parts.join('\n');
  }
  // Frames go into the script as JSON with "<" escaped, so no text can end it.
  const data = JSON.stringify(s.anims.move ?? []).replace(/</g, '\\u003c');
  const title = escapeHtml(s.name || s.id);
  const first = escapeHtml((s.anims.move?.[0] ?? []).join('\n'));
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>${title}</title>
<style>body{background:#111;color:#eee;font-family:monospace}pre{font-size:20px;line-height:1.1}</style></head>
<body><h1>${title}</h1><pre id="s">${first}</pre>
<script>const f=${data};let i=0;setInterval(()=>{i=(i+1)%f.length;document.getElementById('s').textContent=f[i].join('\\n');},${Math.round(1000 / Math.max(0.1, s.fps))});</script>
</body></html>
`;
}
