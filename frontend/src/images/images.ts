// Image records, the generation kept above the pages with its progress poll,
// and the addresses pictures load through.
import { errorText, invoke } from '../bridge/bridge';
import { Store } from '../lab/store';

export interface ImageModel {
  id: string;
  model: string;
  label: string;
  provider_id: string;
  provider_name: string;
  supports_edit: boolean;
  aspect_ratios: string[];
  local: boolean;
}

export interface ImageRecord {
  id: string;
  path: string;
  prompt: string;
  model: string;
  provider_id: string;
  provider_name: string;
  created_at: string;
  aspect_ratio: string | null;
  input_images: string[];
  text_reply: string | null;
}

export interface ImageRequest {
  provider_id: string;
  model: string;
  prompt: string;
  aspect_ratio: string | null;
  count: number;
  input_images: string[] | null;
  steps: number | null;
  seed: number | null;
  negative_prompt: string | null;
}

export interface LocalImageStatus {
  provider_id: string;
  provider_name: string;
  base_url: string;
  ok: boolean;
  model_count: number;
  error: string | null;
}

export interface LocalProgress {
  progress: number;
  eta_secs: number | null;
}

export const MAX_INPUTS = 8;
export const PAGE = 60;
export const MOST = 500;
export const POLL_MS = 1000;

// A gallery picture through the image scheme, never as a data URL.
export function assetUrl(path: string): string {
  return 'corvanthis-asset://localhost' + path.split('/').map(encodeURIComponent).join('/');
}

export function groupByProvider(models: readonly ImageModel[]): [string, ImageModel[]][] {
  const groups = new Map<string, ImageModel[]>();
  for (const m of models) {
    const key = m.provider_name;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key)!.push(m);
  }
  return [...groups];
}

export function inputLimit(m: ImageModel | undefined): number {
  if (!m || !m.supports_edit) return 0;
  return m.local ? 1 : MAX_INPUTS;
}

export interface Generation {
  running: boolean;
  local: boolean;
  providerId: string;
  progress: LocalProgress | null;
  error: string | null;
  made: ImageRecord[];
}

export const generation = new Store<Generation | null>(null);

type Timer = { set: (cb: () => void, ms: number) => unknown; clear: (t: unknown) => void };
const realTimer: Timer = { set: (cb, ms) => setInterval(cb, ms), clear: (t) => clearInterval(t as ReturnType<typeof setInterval>) };

// Runs one generation; a local one polls its server's progress once a second
// until the generation answers.
export async function generate(req: ImageRequest, local: boolean, timer: Timer = realTimer): Promise<ImageRecord[] | null> {
  generation.set({ running: true, local, providerId: req.provider_id, progress: null, error: null, made: [] });
  let poll: unknown = null;
  let stopped = false;
  if (local) {
    poll = timer.set(() => {
      invoke<LocalProgress | null>('local_image_progress', { providerId: req.provider_id }).then(
        (p) => {
          if (!stopped) generation.set((g) => (g && g.running ? { ...g, progress: p } : g));
        },
        () => {},
      );
    }, POLL_MS);
  }
  const end = () => {
    stopped = true;
    if (poll !== null) timer.clear(poll);
  };
  try {
    const made = await invoke<ImageRecord[]>('generate_image', { req });
    end();
    generation.set((g) => g && { ...g, running: false, made, progress: null });
    return made;
  } catch (e) {
    end();
    generation.set((g) => g && { ...g, running: false, error: errorText(e), progress: null });
    return null;
  }
}

export function remaining(p: LocalProgress): string {
  if (p.eta_secs === null) return '';
  const s = Math.ceil(p.eta_secs);
  return s >= 60 ? `${Math.floor(s / 60)} min ${s % 60} s left` : `${s} s left`;
}
