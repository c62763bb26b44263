// A run's event log folded for drawing. Events only ever append, so the rows
// sit in fixed-size blocks that are replaced, never edited: appending touches
// the last block (and the block of a call whose result arrives), and a view
// that draws one memoised component per block leaves every other block alone.
import { isLaunchNote } from '../harness/harness';

export type AgentEvent = { type: string; [key: string]: unknown };

export const LOG_BLOCK = 100;

export interface LogRow {
  index: number; // position of the event in the run's list
  event: AgentEvent;
  result?: AgentEvent; // a tool call's result, once it arrived; an approval's result of the call it let run
  answer?: AgentEvent; // an approval's approval_resolved, once answered
}

export interface LogBlock {
  readonly rows: readonly LogRow[];
}

export interface LogView {
  count: number; // events folded so far
  blocks: readonly LogBlock[];
  open: readonly AgentEvent[]; // approval requests not answered yet
  notes: readonly string[]; // every note's text, in order
}

const EMPTY: LogView = { count: 0, blocks: [], open: [], notes: [] };

const TERMINAL = new Set(['done', 'failed', 'stopped', 'interrupted']);

// Statuses are the page's header; the log keeps only a run's first end other
// than "done", which its done card already tells.
function shown(e: AgentEvent, ended: boolean): boolean {
  if (e.type === 'status') return !ended && TERMINAL.has(String(e.state)) && e.state !== 'done';
  return e.type !== 'tool_result' && e.type !== 'approval_resolved' && !(e.type === 'note' && isLaunchNote(String(e.text)));
}

export class RunLog {
  private view: LogView = EMPTY;
  private readonly events: AgentEvent[] = [];
  // Calls still waiting for their result, by call id, earliest first, as
  // [block, row] positions.
  private waiting = new Map<unknown, [number, number][]>();
  private pending = new Map<unknown, AgentEvent>();
  // The last text the agent wrote; a final answer that repeats it is not
  // shown a second time.
  private lastText = '';
  // Where each approval's card is, by approval id.
  private approvals = new Map<unknown, [number, number]>();
  // The last call drawn and its position: an approval of its tool belongs to it.
  private lastCall: { id: unknown; name: unknown; at: [number, number] } | null = null;
  private ended = false;

  get(): LogView {
    return this.view;
  }

  // The events folded from position `from` on.
  since(from: number): readonly AgentEvent[] {
    return this.events.slice(from);
  }

  append(events: readonly AgentEvent[]): void {
    if (!events.length) return;
    const blocks = [...this.view.blocks];
    const touched = new Map<number, LogRow[]>();
    const rowsOf = (b: number): LogRow[] => {
      let rows = touched.get(b);
      if (!rows) {
        rows = b < blocks.length ? [...blocks[b].rows] : [];
        touched.set(b, rows);
        if (b === blocks.length) blocks.push({ rows });
      }
      return rows;
    };
    // The block new rows go to: the last one while it has room.
    const tail = (): number => {
      const last = blocks.length - 1;
      return last >= 0 && (touched.get(last) ?? blocks[last].rows).length < LOG_BLOCK ? last : blocks.length;
    };
    let notes: string[] | null = null;
    let openChanged = false;
    for (const e of events) {
      const index = this.events.length;
      this.events.push(e);
      if (e.type === 'tool_result') {
        // The earliest call of that id still waiting takes the result.
        const queue = this.waiting.get(e.call_id);
        const at = queue?.shift();
        if (queue && !queue.length) this.waiting.delete(e.call_id);
        if (at) {
          const rows = rowsOf(at[0]);
          rows[at[1]] = { ...rows[at[1]], result: e };
        }
        continue;
      }
      if (e.type === 'note') (notes ??= [...this.view.notes]).push(String(e.text));
      if (e.type === 'approval_request') {
        this.pending.set(e.approval_id, e);
        openChanged = true;
      } else if (e.type === 'approval_resolved') {
        if (this.pending.delete(e.approval_id)) openChanged = true;
        const at = this.approvals.get(e.approval_id);
        if (at) {
          const rows = rowsOf(at[0]);
          rows[at[1]] = { ...rows[at[1]], answer: e };
        }
      }
      const show = shown(e, this.ended);
      if (e.type === 'done' || (e.type === 'status' && TERMINAL.has(String(e.state)))) this.ended = true;
      if (!show) continue;
      if (e.type === 'assistant_text') this.lastText = String(e.text ?? '').trim();
      if (e.type === 'done' && this.lastText !== '' && String(e.summary ?? '').trim() === this.lastText) continue;
      const b = tail();
      const rows = rowsOf(b);
      rows.push({ index, event: e });
      const pos: [number, number] = [b, rows.length - 1];
      if (e.type === 'tool_call') {
        const queue = this.waiting.get(e.call_id);
        if (queue) queue.push(pos);
        else this.waiting.set(e.call_id, [pos]);
        this.lastCall = { id: e.call_id, name: e.name, at: pos };
      } else if (e.type === 'approval_request') {
        this.approvals.set(e.approval_id, pos);
        // The call waiting for this approval shows its result after it.
        const call = this.lastCall;
        const queue = call && call.name === e.tool ? this.waiting.get(call.id) : undefined;
        const slot = queue?.findIndex(([qb, qr]) => qb === call!.at[0] && qr === call!.at[1]) ?? -1;
        if (queue && slot >= 0) queue[slot] = pos;
        this.lastCall = null;
      }
    }
    for (const [b, rows] of touched) blocks[b] = { rows };
    this.view = {
      count: this.events.length,
      blocks,
      open: openChanged ? [...this.pending.values()] : this.view.open,
      notes: notes ?? this.view.notes,
    };
  }
}
