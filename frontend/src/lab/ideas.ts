// Idea reels: the roll, the generation kept above the pages, and the card
// read from a reply that keeps the asked format.
import { Channel, errorText, invoke } from '../bridge/bridge';
import { ReplyStream } from '../chat/stream';
import type { ChatEvent } from '../types';
import { newId, Store } from './store';

export interface Reels {
  names: string[];
  reels: string[][];
}

export interface Roll {
  seed: string;
  picks: string[];
}

export interface IdeaCard {
  title: string;
  pitch: string;
  how: string[];
  first: string;
}

// The reply as a card, or null when it does not keep the format.
export function parseIdea(text: string): IdeaCard | null {
  const lines = text.replace(/\r/g, '').split('\n').map((l) => l.trim());
  let title: string | null = null;
  let pitch: string | null = null;
  let first: string | null = null;
  const how: string[] = [];
  let inHow = false;
  for (const raw of lines) {
    const line = raw.replace(/^\*\*(.+?)\*\*/, '$1');
    if (!line) continue;
    let m: RegExpExecArray | null;
    if ((m = /^TITLE:\s*(.+)$/i.exec(line))) {
      title = m[1].trim();
      inHow = false;
    } else if ((m = /^PITCH:\s*(.+)$/i.exec(line))) {
      pitch = m[1].trim();
      inHow = false;
    } else if (/^HOW IT WORKS:\s*$/i.test(line)) {
      inHow = true;
    } else if ((m = /^FIRST STEP:\s*(.+)$/i.exec(line))) {
      first = m[1].trim();
      inHow = false;
    } else if (inHow && (m = /^[-*•]\s*(.+)$/.exec(line))) {
      how.push(m[1].trim());
    } else if (title === null) {
      continue; // a preamble before the card
    } else {
      return null;
    }
  }
  if (title === null || pitch === null || first === null || how.length === 0) return null;
  return { title, pitch, how, first };
}

export interface IdeaState {
  roll: Roll | null;
  locked: boolean[];
  model: string;
  gen: { genId: string; stream: ReplyStream; picks: string[]; running: boolean; error: string | null } | null;
}

export const ideas = new Store<IdeaState>({ roll: null, locked: [false, false, false], model: '', gen: null });

export function lockedArg(s: IdeaState): (string | null)[] {
  return [0, 1, 2].map((i) => (s.locked[i] && s.roll ? s.roll.picks[i] : null));
}

export async function roll(seed: string): Promise<Roll> {
  const s = ideas.get();
  const r = await invoke<Roll>('idea_roll', { seed: seed.trim() ? seed : null, locked: lockedArg(s) });
  ideas.set((cur) => ({ ...cur, roll: r }));
  return r;
}

export function generate(): void {
  const s = ideas.get();
  if (!s.roll) return;
  const genId = newId();
  const stream = new ReplyStream();
  const picks = [...s.roll.picks];
  ideas.set((cur) => ({ ...cur, gen: { genId, stream, picks, running: true, error: null } }));
  const end = (error: string | null) =>
    ideas.set((cur) => (cur.gen?.genId === genId ? { ...cur, gen: { ...cur.gen, running: false, error } } : cur));
  const ch = new Channel<ChatEvent>((ev) => stream.handle(ev));
  invoke('idea_generate', { genId, req: { model: s.model, picks }, onEvent: ch }).then(
    () => {
      ch.close();
      end(null);
    },
    (e) => {
      ch.close();
      stream.fail(errorText(e));
      end(errorText(e));
    },
  );
}

export function cancelIdea(): void {
  const g = ideas.get().gen;
  if (g?.running) void invoke('idea_cancel', { genId: g.genId });
}
