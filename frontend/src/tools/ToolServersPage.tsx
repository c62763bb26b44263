import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke } from '../bridge/bridge';
import { Badge, ConfirmDialog, countText, ErrorText, FormActions } from '../ui/common';
import { VirtualList } from '../ui/VirtualList';
import {
  argumentsSkeleton,
  CALL_SECONDS,
  draftOf,
  fieldOf,
  filterTools,
  keepUnchanged,
  HANDSHAKE_SECONDS,
  lastLines,
  LISTING_SECONDS,
  MASK,
  needsPolling,
  newDraft,
  parseArguments,
  POLL_MS,
  serverInput,
  type Field,
  type ImportReport,
  type McpPaths,
  type ServerDraft,
  type ServerStatus,
  type ServerView,
  type ToolOutput,
  type ToolView,
} from './logic';
import './tools.css';

const STATUS_KIND: Record<ServerStatus, string> = { idle: 'idle', connecting: 'warn', ok: 'ok', failed: 'error' };

export const TRUSTED_HINT = 'auto runs call its tools without asking; Claude Code gets only trusted servers';

// Seconds since `since`, ticking once a second.
function useSeconds(since: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (since === null) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [since]);
  return since === null ? 0 : Math.max(0, Math.floor((now - since) / 1000));
}

function ConnectingTime({ since }: { since: number }) {
  const s = useSeconds(since);
  const phase =
    s < HANDSHAKE_SECONDS
      ? `${s} s of the ${HANDSHAKE_SECONDS} s handshake limit`
      : `${s} s · listing tools, up to ${HANDSHAKE_SECONDS + LISTING_SECONDS} s`;
  return (
    <span className="muted small" data-testid="connect-elapsed">
      {phase}
    </span>
  );
}

function CallTime({ since }: { since: number }) {
  const s = useSeconds(since);
  return (
    <span className="muted small">
      Calling… {s} s of {CALL_SECONDS} s
    </span>
  );
}

// Server output as text, following the end unless scrolled up.
function LogView({ lines }: { lines: readonly string[] }) {
  const ref = useRef<HTMLPreElement>(null);
  const follow = useRef(true);
  const shown = lastLines(lines);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && follow.current) el.scrollTop = el.scrollHeight;
  }, [shown]);
  return (
    <pre
      ref={ref}
      className="tools-log"
      data-testid="server-log"
      onScroll={(e) => {
        const el = e.currentTarget;
        follow.current = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
      }}
    >
      {shown.length ? shown.join('\n') : 'No log lines yet.'}
    </pre>
  );
}

function CallForm({ server, tool }: { server: string; tool: ToolView }) {
  const [text, setText] = useState(() => argumentsSkeleton(tool.input_schema));
  const [problem, setProblem] = useState<string | null>(null);
  const [since, setSince] = useState<number | null>(null);
  const [result, setResult] = useState<{ out: ToolOutput; seconds: number } | { failed: unknown } | null>(null);

  const call = async () => {
    const parsed = parseArguments(text);
    if (!parsed.ok) {
      setProblem(parsed.error);
      return;
    }
    setProblem(null);
    setResult(null);
    const start = Date.now();
    setSince(start);
    try {
      const out = await invoke<ToolOutput>('mcp_call_tool', { server, tool: tool.name, arguments: parsed.value });
      setResult({ out, seconds: (Date.now() - start) / 1000 });
    } catch (e) {
      setResult({ failed: e });
    }
    setSince(null);
  };

  return (
    <div className="tools-call" data-testid="tool-call">
      <h4>{tool.name}</h4>
      {tool.description ? <p className="plain small">{tool.description}</p> : null}
      <label>
        Arguments (JSON)
        <textarea
          className="mono"
          rows={5}
          value={text}
          aria-invalid={problem ? true : undefined}
          data-testid="tool-arguments"
          onChange={(e) => {
            setText(e.target.value);
            setProblem(null);
          }}
        />
      </label>
      {problem ? (
        <p className="error" role="alert" data-testid="arguments-error">
          {problem}
        </p>
      ) : null}
      <div className="row">
        <button onClick={() => void call()} disabled={since !== null}>
          Call
        </button>
        {since !== null ? <CallTime since={since} /> : null}
      </div>
      {result && 'out' in result ? (
        <div className="tools-result" data-testid="tool-result">
          <div className="row small">
            {result.out.is_error ? <Badge kind="error">is_error</Badge> : <Badge kind="ok">result</Badge>}
            <span className="muted">
              {result.seconds.toFixed(1)} s of {CALL_SECONDS} s
            </span>
          </div>
          <pre className={result.out.is_error ? 'tools-output is-error' : 'tools-output'}>{result.out.text}</pre>
        </div>
      ) : null}
      {result && 'failed' in result ? <ErrorText error={result.failed} /> : null}
    </div>
  );
}

function ToolsPanel({ server }: { server: ServerView }) {
  const [filter, setFilter] = useState('');
  const [selected, setSelected] = useState<string | null>(null);
  const shown = useMemo(() => filterTools(server.tools, filter), [server.tools, filter]);
  // Timing marks for the window tests: a newly listed set of tools on screen.
  useLayoutEffect(() => {
    if (!server.tools.length) return;
    const frame = requestAnimationFrame(() => performance.mark('mcp-tools-painted'));
    return () => cancelAnimationFrame(frame);
  }, [server.tools]);
  const tool = server.tools.find((t) => t.name === selected) ?? null;
  return (
    <div className="tools-tools">
      <div className="row">
        <strong data-testid="tool-count">{countText(server.tools.length, 'tool')}</strong>
        <input
          className="grow"
          type="search"
          placeholder="Filter by name"
          aria-label="Filter tools"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      </div>
      <VirtualList
        items={shown}
        rowHeight={52}
        height={Math.min(320, Math.max(52, shown.length * 52))}
        label={`Tools of ${server.name}`}
        // By position: a new filter refills the rows in place instead of making new ones.
        rowKey={(_t, i) => i}
        render={(t) => (
          <button
            className={t.name === selected ? 'tools-tool selected' : 'tools-tool'}
            data-testid="tool-row"
            data-tool={t.name}
            onClick={() => setSelected(t.name)}
          >
            <span className="tools-tool-name">{t.name}</span>
            <span className="tools-tool-schema mono">{t.schema_summary}</span>
            <span className="tools-tool-desc muted">{t.description}</span>
          </button>
        )}
      />
      {tool ? <CallForm key={`${server.name}/${tool.name}`} server={server.name} tool={tool} /> : null}
    </div>
  );
}

const FIELD_LABEL: Record<Exclude<Field, 'form'>, string> = { name: 'Name', command: 'Command' };

function ServerForm(props: { draft: ServerDraft; onDone: () => void; onCancel: () => void }) {
  const [d, setD] = useState(props.draft);
  const [error, setError] = useState<{ field: Field; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<ServerDraft>) => {
    setError(null);
    setD((cur) => ({ ...cur, ...patch }));
  };
  const setEnv = (i: number, patch: Partial<{ key: string; value: string }>) =>
    set({ env: d.env.map((row, j) => (j === i ? { ...row, ...patch } : row)) });

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      await invoke('mcp_save_server', { server: serverInput(d) });
      props.onDone();
    } catch (e) {
      const text = errorText(e);
      setError({ field: fieldOf(text), text });
    }
    setBusy(false);
  };

  const fieldError = (field: Exclude<Field, 'form'>) =>
    error?.field === field ? (
      <span className="error small" role="alert" id={`server-${field}-error`} data-testid={`server-${field}-error`}>
        {error.text}
      </span>
    ) : null;

  const title = d.original === null ? 'Add tool server' : `Edit ${d.original}`;
  return (
    <form
      className="card form"
      data-testid="server-form"
      aria-label={title}
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <h2>{title}</h2>
      {(['name', 'command'] as const).map((field) => (
        <label key={field}>
          {FIELD_LABEL[field]}
          <input
            value={d[field]}
            data-testid={`server-${field}`}
            aria-invalid={error?.field === field ? true : undefined}
            aria-describedby={error?.field === field ? `server-${field}-error` : undefined}
            placeholder={field === 'name' ? 'letters, digits, - and _' : 'npx'}
            onChange={(e) => set({ [field]: e.target.value })}
          />
          {fieldError(field)}
        </label>
      ))}
      <label>
        Arguments (one per line)
        <textarea rows={3} className="mono" value={d.args} data-testid="server-args" onChange={(e) => set({ args: e.target.value })} />
      </label>
      <fieldset className="tools-env">
        <legend>Environment</legend>
        {d.env.map((row, i) => (
          <div className="row" key={i} data-testid="env-row">
            <input aria-label="Variable name" placeholder="NAME" value={row.key} onChange={(e) => setEnv(i, { key: e.target.value })} />
            <input
              aria-label="Value"
              type="password"
              autoComplete="off"
              className="grow"
              value={row.value}
              title={row.value === MASK ? 'The stored value is kept unless you change it.' : undefined}
              onFocus={(e) => {
                if (row.value === MASK) e.currentTarget.select();
              }}
              onChange={(e) => setEnv(i, { value: e.target.value })}
            />
            <button type="button" className="small" onClick={() => set({ env: d.env.filter((_, j) => j !== i) })}>
              Remove
            </button>
          </div>
        ))}
        <button type="button" className="small" onClick={() => set({ env: [...d.env, { key: '', value: '' }] })}>
          Add variable
        </button>
        {d.env.some((r) => r.value === MASK) ? (
          <p className="muted small">Stored values show as {MASK} and are kept unless you change them.</p>
        ) : null}
      </fieldset>
      {error?.field === 'form' ? (
        <p className="error" role="alert">
          {error.text}
        </p>
      ) : null}
      <FormActions onCancel={props.onCancel} busy={busy} />
    </form>
  );
}

function ReportView({ report }: { report: ImportReport }) {
  return (
    <div className="card" data-testid="import-report">
      <h3>
        {report.label} <span className="muted small">{report.path}</span>
      </h3>
      {report.error ? (
        <p className="error" role="alert">
          {report.error}
        </p>
      ) : (
        <>
          <p>Added: {report.added.length ? report.added.join(', ') : 'none'}</p>
          <p>Already configured: {report.existing.length ? report.existing.join(', ') : 'none'}</p>
          {report.skipped.length ? (
            <>
              <p>Skipped:</p>
              <ul>
                {report.skipped.map((s) => (
                  <li key={s}>{s}</li>
                ))}
              </ul>
            </>
          ) : (
            <p>Skipped: none</p>
          )}
        </>
      )}
    </div>
  );
}

function ServerRow(props: {
  server: ServerView;
  connectingSince: number | null;
  open: boolean;
  onToggleOpen: () => void;
  onConnect: () => void;
  onDisconnect: () => void;
  onFlags: (flags: { enabled?: boolean; trusted?: boolean }) => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const s = props.server;
  const status: ServerStatus = props.connectingSince !== null ? 'connecting' : s.status;
  return (
    <li className="card tools-server" data-testid="server-row" data-name={s.name}>
      <div className="row wrap">
        <strong className="tools-name">{s.name}</strong>
        <span data-testid="server-status">
          <Badge kind={STATUS_KIND[status]}>{status}</Badge>
        </span>
        {s.info ? (
          <span className="muted" data-testid="server-info">
            {s.info}
          </span>
        ) : null}
        {status === 'connecting' && props.connectingSince !== null ? <ConnectingTime since={props.connectingSince} /> : null}
      </div>
      <div className="mono small tools-command" title="Command and arguments">
        {[s.command, ...s.args].join(' ')}
      </div>
      {s.env_keys.length ? <div className="small muted">Environment: {s.env_keys.join(', ')}</div> : null}
      <div className="row wrap">
        <label className="check">
          <input type="checkbox" checked={s.enabled} onChange={(e) => props.onFlags({ enabled: e.target.checked })} /> Enabled
        </label>
        <label className="check" title={TRUSTED_HINT}>
          <input type="checkbox" checked={s.trusted} onChange={(e) => props.onFlags({ trusted: e.target.checked })} /> Trusted
        </label>
        <span className="muted small">Trusted: {TRUSTED_HINT}.</span>
      </div>
      {s.error ? (
        <p className="error" role="alert" data-testid="server-error">
          {s.error}
        </p>
      ) : null}
      <div className="row wrap">
        <button onClick={props.onConnect} disabled={status === 'connecting'}>
          {status === 'ok' ? 'Reconnect' : 'Connect'}
        </button>
        <button onClick={props.onDisconnect} disabled={status === 'idle'}>
          Disconnect
        </button>
        <button onClick={props.onEdit}>Edit</button>
        <button className="danger" onClick={props.onDelete}>
          Delete
        </button>
        <button className="small" aria-expanded={props.open} onClick={props.onToggleOpen}>
          {props.open ? 'Hide tools and log' : 'Tools and log'}
        </button>
      </div>
      {props.open ? (
        <div className="tools-detail">
          <ToolsPanel server={s} />
          <div>
            <h4>Log</h4>
            <LogView lines={s.log} />
          </div>
        </div>
      ) : null}
    </li>
  );
}

function useVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== 'hidden');
  useEffect(() => {
    const on = () => setVisible(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', on);
    return () => document.removeEventListener('visibilitychange', on);
  }, []);
  return visible;
}

export function ToolServersPage() {
  const [rows, setRows] = useState<ServerView[] | null>(null);
  const [paths, setPaths] = useState<McpPaths | null>(null);
  const [connecting, setConnecting] = useState<Record<string, number>>({});
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [draft, setDraft] = useState<ServerDraft | null>(null);
  const [toDelete, setToDelete] = useState<string | null>(null);
  const [report, setReport] = useState<ImportReport | null>(null);
  const [error, setError] = useState<unknown>(null);
  const visible = useVisible();
  const seq = useRef(0);

  const reload = useCallback(async () => {
    const n = ++seq.current;
    try {
      const list = await invoke<ServerView[]>('mcp_list');
      if (n === seq.current) setRows((cur) => keepUnchanged(cur, list));
    } catch (e) {
      if (n === seq.current) setError(e);
    }
  }, []);

  useEffect(() => {
    void reload();
    invoke<McpPaths>('mcp_paths').then(setPaths, setError);
  }, [reload]);

  const polling = visible && (needsPolling(rows ?? []) || Object.keys(connecting).length > 0);
  useEffect(() => {
    if (!polling) return;
    const t = setInterval(() => void reload(), POLL_MS);
    return () => clearInterval(t);
  }, [polling, reload]);

  // Replaces one row with a command's answer, keeping the others.
  const putRow = (row: ServerView) => {
    seq.current++;
    setRows((cur) => (cur ?? []).map((r) => (r.name === row.name ? row : r)));
  };

  const act = async (what: () => Promise<unknown>) => {
    setError(null);
    try {
      await what();
    } catch (e) {
      setError(e);
    }
    await reload();
  };

  const connect = async (name: string) => {
    setError(null);
    setConnecting((c) => ({ ...c, [name]: Date.now() }));
    setOpen((o) => ({ ...o, [name]: true }));
    try {
      const row = await invoke<ServerView>('mcp_connect', { name });
      performance.mark('mcp-connect-answered');
      putRow(row);
    } catch (e) {
      setError(e);
    }
    setConnecting(({ [name]: _, ...rest }) => rest);
  };

  const setFlags = (name: string, flags: { enabled?: boolean; trusted?: boolean }) => {
    setRows((cur) => (cur ?? []).map((r) => (r.name === name ? { ...r, ...flags } : r)));
    void act(() => invoke('mcp_set_flags', { name, ...flags }));
  };

  const runImport = async (source: 'claude_desktop' | 'claude_code') => {
    setError(null);
    setReport(null);
    try {
      setReport(await invoke<ImportReport>('mcp_import', { source }));
    } catch (e) {
      setError(e);
    }
    await reload();
  };

  return (
    <div className="page tools-page" data-testid="tool-servers-page">
      <h1>Tool servers</h1>
      <div className="row wrap">
        <button onClick={() => setDraft(newDraft())}>Add server</button>
        <button onClick={() => void act(() => invoke('mcp_reveal_config'))}>Show config file</button>
      </div>
      <ErrorText error={error} />
      {draft ? (
        <ServerForm
          key={draft.original ?? '(new)'}
          draft={draft}
          onCancel={() => setDraft(null)}
          onDone={() => {
            setDraft(null);
            void reload();
          }}
        />
      ) : null}
      {rows === null ? (
        <p className="muted">Loading…</p>
      ) : rows.length === 0 ? (
        <p className="muted" data-testid="no-servers">
          No tool servers are configured. Add one, or import them from Claude Desktop or Claude Code.
        </p>
      ) : (
        <ul className="cards">
          {rows.map((s) => (
            <ServerRow
              key={s.name}
              server={s}
              connectingSince={connecting[s.name] ?? null}
              open={!!open[s.name]}
              onToggleOpen={() => setOpen((o) => ({ ...o, [s.name]: !o[s.name] }))}
              onConnect={() => void connect(s.name)}
              onDisconnect={() => void act(() => invoke('mcp_disconnect', { name: s.name }))}
              onFlags={(f) => setFlags(s.name, f)}
              onEdit={() => setDraft(draftOf(s))}
              onDelete={() => setToDelete(s.name)}
            />
          ))}
        </ul>
      )}
      <section className="card" aria-label="Import">
        <h2>Import</h2>
        <div className="row wrap">
          <button onClick={() => void runImport('claude_desktop')}>Import from Claude Desktop</button>
          <button onClick={() => void runImport('claude_code')}>Import from Claude Code</button>
        </div>
        {paths ? (
          <dl className="tools-paths small" data-testid="mcp-paths">
            <dt>This program's file</dt>
            <dd className="mono">{paths.config}</dd>
            <dt>Claude Desktop</dt>
            <dd className="mono">{paths.claude_desktop}</dd>
            <dt>Claude Code</dt>
            <dd className="mono">{paths.claude_code}</dd>
          </dl>
        ) : null}
        {report ? <ReportView report={report} /> : null}
      </section>
      {toDelete !== null ? (
        <ConfirmDialog
          title="Delete tool server"
          message={
            <p>
              Delete the tool server <strong>{toDelete}</strong>? It is removed from the configuration file and
              disconnected.
            </p>
          }
          confirmLabel="Delete"
          onCancel={() => setToDelete(null)}
          onConfirm={() => {
            const name = toDelete;
            setToDelete(null);
            void act(() => invoke('mcp_delete_server', { name }));
          }}
        />
      ) : null}
    </div>
  );
}
