// Records that cross the command boundary, in their wire forms.

export interface ChatMetrics {
  eval_count: number | null;
  tokens_per_second: number | null;
  time_to_first_token_ms: number | null;
  total_ms: number | null;
  prompt_tokens?: number;
  cost?: number;
  cached_tokens?: number;
}

export type ChatEvent =
  | { type: 'token'; text: string }
  | { type: 'thinking'; text: string }
  | { type: 'done'; metrics: ChatMetrics }
  | { type: 'error'; message: string };

export interface ChatMessage {
  role: string;
  content: string;
  metrics?: ChatMetrics;
  images?: string[];
}

export interface Chat {
  id: string;
  title: string;
  model: string;
  messages: ChatMessage[];
  created_at: string;
  updated_at: string;
}

export interface ChatSummary {
  id: string;
  title: string;
  model: string;
  message_count: number;
  updated_at: string;
}

export interface ChatOptions {
  temperature?: number;
  num_ctx?: number;
  think?: boolean;
}

export interface Project {
  id: string;
  name: string;
  path: string;
  added_at: string;
}

export interface ActivityEntry {
  id: number;
  at: string;
  level: string;
  source: string;
  text: string;
}

export interface OllamaStatus {
  connected: boolean;
  version: string | null;
  endpoint: string;
  error: string | null;
}

export interface ModelInfo {
  name: string;
  size: number;
  modified_at: string;
  family: string | null;
  parameter_size: string | null;
  quantization: string | null;
}

export interface ModelDetails {
  name: string;
  capabilities: string[];
  context_length: number | null;
  license: string | null;
}

export type PullEvent =
  | { type: 'progress'; status: string; completed: number | null; total: number | null }
  | { type: 'done' }
  | { type: 'error'; message: string };

export interface ProviderConfig {
  id: string;
  name: string;
  preset: string;
  base_url: string;
  enabled: boolean;
  extra_headers?: Record<string, string> | null;
  manual_models?: string[] | null;
}

export interface ProviderEntry extends ProviderConfig {
  has_key: boolean;
}

export interface ProviderTest {
  ok: boolean;
  model_count: number;
  latency_ms: number;
  error: string | null;
}

// A row of list_all_models.
export interface RemoteModel {
  id: string;
  label: string;
  source: 'local' | 'cloud' | string;
  provider_id: string | null;
  provider_name: string | null;
  tools_hint: boolean | null;
  context_length: number | null;
  price_in: number | null;
  price_out: number | null;
  price_free: true | null;
  output_text: boolean | null;
  // The listing's name for the model, else its id.
  display_name?: string;
}

// The answer of ziruvevir_pick.
export interface ModelChoice {
  model: string;
  reason: string;
  source: string;
}

// The answer of ziruvevir_pick with `explain` when nothing is picked.
export interface NoPick {
  model: null;
  why: string;
}

export type TaskKind = 'chat' | 'agent' | 'draft';
export type AutoMode = 'local' | 'economy' | 'best' | 'free' | 'manual';

export interface ModeCfg {
  max_price?: number;
  prefer?: string[];
  never?: string[];
  min_context?: number;
  require_tools_chat?: boolean;
  allow_remote?: boolean;
  rank_by_speed?: boolean;
  include_unpriced?: boolean;
  local_providers_free?: boolean;
  evals_first?: boolean;
  allow_cloud?: boolean;
  busy_local?: boolean;
  allow_logging?: boolean;
  fallback?: 'local' | 'manual' | 'nothing';
  [key: string]: unknown;
}

export interface Totals {
  input: number;
  output: number;
  tokens: number;
  calls: number;
  cost: number;
  unpriced: number;
  api_equivalent: number;
  estimated: number;
  estimate_note: string;
  label: string;
}

export interface ModelRow {
  provider: string;
  model: string;
  totals: Totals;
}

export interface DayRow {
  day: string;
  totals: Totals;
}

export interface UsageSummary {
  today: Totals;
  week: Totals;
  models: ModelRow[];
  days: DayRow[];
}

export interface ModelPrice {
  input: number;
  output: number;
  set_at: number;
}

export interface ListPrice {
  input: number;
  output: number;
  cache_read: number | null;
  source: 'openrouter' | 'list' | string;
  as_of: string;
}

export interface PriceRow {
  model: string;
  price: ModelPrice | null;
  list: ListPrice | null;
  unpriced_calls: number;
}

// The document library's records.
export interface LibrarySource {
  id: number;
  path: string;
  is_dir: boolean;
}

export interface Collection {
  id: string;
  name: string;
  created_at: string;
  embed_model: string;
  dim: number;
  indexed_at: string | null;
  roots: LibrarySource[];
  files: number;
  chunks: number;
  failed: number;
  pending: number;
  // What the last scan passed over, by reason ("compressed", "unknown type", ...).
  skipped?: Record<string, number>;
}

export type DocStatus = 'pending' | 'indexing' | 'indexed' | 'failed';

export interface LibraryDoc {
  id: number;
  collection_id: string;
  path: string;
  name: string;
  size: number;
  mtime: number;
  hash: string;
  status: DocStatus | string;
  error: string | null;
  chunks: number;
  pages: number;
  indexed_at: string | null;
}

export interface LibraryStatus {
  ollama_connected: boolean;
  error: string | null;
  embed_model: string;
  embed_installed: boolean;
  embedders: string[];
  other_models: string[];
  default_model: string;
}

export interface IndexSummary {
  files: number;
  indexed: number;
  unchanged: number;
  failed: number;
  removed: number;
  chunks_total: number;
  chunks_embedded: number;
  ms: number;
  cancelled: boolean;
  skipped?: Record<string, number>;
}

export type FileState = 'extracting' | 'embedding' | 'indexed' | 'unchanged' | 'failed';

export type IndexEvent =
  | { type: 'scanning' }
  | { type: 'found'; total: number; removed: number }
  | { type: 'file'; index: number; total: number; name: string; state: FileState; chunks: number; error: string | null }
  | { type: 'done'; summary: IndexSummary }
  | { type: 'cancelled'; summary: IndexSummary }
  | { type: 'error'; message: string };

export interface Hit {
  chunk_id: number;
  doc_id: number;
  collection_id: string;
  collection_name: string;
  file: string;
  path: string;
  page: number | null;
  line: number;
  score: number;
  cosine: number;
  keyword: number;
  text: string;
}

export type AskEvent =
  | { type: 'sources'; hits: Hit[]; cloud_provider: string | null }
  | { type: 'token'; text: string }
  | { type: 'thinking'; text: string }
  | { type: 'done'; metrics: ChatMetrics }
  | { type: 'error'; message: string };

export interface ChunkContext {
  chunk_id: number;
  file: string;
  path: string;
  page: number | null;
  line: number;
  text: string;
  before: string | null;
  after: string | null;
}
