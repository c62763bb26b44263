import { useState } from 'react';
import { invoke } from '../bridge/bridge';
import type { PriceRow, Totals, UsageSummary } from '../types';
import { countText, ErrorText, useLoad } from '../ui/common';
import { VirtualList } from '../ui/VirtualList';
import { DayChart, initialMetric, type ChartMetric } from './DayChart';
import { SettingsTabs } from '../ui/places';

function TotalsCard({ title, t }: { title: string; t: Totals }) {
  return (
    <div className="card totals">
      <h2>{title}</h2>
      <div className="big">{t.label}</div>
      <div className="muted small">
        {countText(t.calls, "call")} · {t.input} in · {t.output} out
      </div>
      {t.estimate_note ? <div className="muted small">{t.estimate_note}</div> : null}
    </div>
  );
}

// Empty means "remove" (both absent); one empty field is sent as null.
export function priceArgs(model: string, input: string, output: string) {
  const n = (s: string) => (s.trim() === '' ? null : Number(s));
  return { model, input: n(input), output: n(output) };
}

function money(v: number) {
  return Number.isInteger(v) ? `$${v}` : `$${v.toFixed(2)}`;
}

function PriceTable({ rows, onChange }: { rows: PriceRow[]; onChange: (rows: PriceRow[]) => void }) {
  const [model, setModel] = useState('');
  const [input, setInput] = useState('');
  const [output, setOutput] = useState('');
  const [error, setError] = useState<unknown>(null);
  const set = async (args: { model: string; input: number | null; output: number | null }) => {
    setError(null);
    try {
      onChange(await invoke<PriceRow[]>('usage_set_price', args));
      return true;
    } catch (e) {
      setError(e);
      return false;
    }
  };
  return (
    <section className="card">
      <h2>Prices</h2>
      <form
        className="row"
        onSubmit={async (e) => {
          e.preventDefault();
          if (await set(priceArgs(model, input, output))) {
            setModel('');
            setInput('');
            setOutput('');
          }
        }}
      >
        <input aria-label="Model" placeholder="Model" value={model} onChange={(e) => setModel(e.target.value)} list="price-models" />
        <input aria-label="Input price" placeholder="Input $/M" inputMode="decimal" value={input} onChange={(e) => setInput(e.target.value)} />
        <input aria-label="Output price" placeholder="Output $/M" inputMode="decimal" value={output} onChange={(e) => setOutput(e.target.value)} />
        <button type="submit">Set price</button>
      </form>
      <datalist id="price-models">
        {rows.map((r) => (
          <option key={r.model} value={r.model} />
        ))}
      </datalist>
      <ErrorText error={error} />
      <div className="table-head price-row">
        <span>Model</span>
        <span>Your price (in/out per M)</span>
        <span>List price</span>
        <span>Unpriced calls</span>
        <span />
      </div>
      <VirtualList
        label="Prices"
        items={rows}
        rowHeight={34}
        height={Math.min(340, Math.max(34, rows.length * 34))}
        rowKey={(r) => r.model}
        render={(r) => (
          <div className="price-row">
            <code>{r.model}</code>
            <span>{r.price ? `${money(r.price.input)} / ${money(r.price.output)}` : '—'}</span>
            <span className="muted small">
              {r.list ? `${money(r.list.input)} / ${money(r.list.output)} (${r.list.source === 'openrouter' ? 'OpenRouter' : 'list'}, ${r.list.as_of})` : '—'}
            </span>
            <span>{r.unpriced_calls || ''}</span>
            <span className="row">
              <button
                className="small"
                onClick={() => {
                  setModel(r.model);
                  setInput(r.price ? String(r.price.input) : '');
                  setOutput(r.price ? String(r.price.output) : '');
                }}
              >
                Edit
              </button>
              {r.price ? (
                <button className="small danger" onClick={() => void set({ model: r.model, input: null, output: null })}>
                  Remove
                </button>
              ) : null}
            </span>
          </div>
        )}
      />
    </section>
  );
}

export function UsagePage() {
  const summary = useLoad(() => invoke<UsageSummary>('usage_summary'));
  const prices = useLoad(() => invoke<PriceRow[]>('usage_prices'));
  const lookup = useLoad(() => invoke<unknown>('get_setting', { key: 'usage_openrouter_lookup' }));
  const [chosen, setMetric] = useState<ChartMetric | null>(null);
  const [error, setError] = useState<unknown>(null);
  const s = summary.value;
  const metric = chosen ?? (s ? initialMetric(s.days) : 'tokens');
  const lookupOn = lookup.value !== false;

  const setLookup = async (enabled: boolean) => {
    setError(null);
    try {
      prices.setValue(await invoke<PriceRow[]>('usage_set_lookup', { enabled }));
      lookup.setValue(enabled);
      summary.reload();
    } catch (e) {
      setError(e);
    }
  };

  return (
    <div className="page">
      <h1>Usage</h1>
      <SettingsTabs current="/usage" />
      <ErrorText error={summary.error} />
      {s ? (
        <>
          <div className="row wrap">
            <TotalsCard title="Today" t={s.today} />
            <TotalsCard title="This week" t={s.week} />
          </div>
          <section className="card">
            <div className="row">
              <h2 className="grow">Last {countText(s.days.length, 'day')}</h2>
              <div role="radiogroup" aria-label="Chart shows" className="row">
                {(['cost', 'tokens'] as const).map((m) => (
                  <label key={m} className="check">
                    <input type="radio" name="metric" checked={metric === m} onChange={() => setMetric(m)} /> {m}
                  </label>
                ))}
              </div>
            </div>
            <DayChart days={s.days} metric={metric} />
          </section>
          <section className="card">
            <h2>By model, last 7 days</h2>
            <div className="table-head usage-row">
              <span>Provider</span>
              <span>Model</span>
              <span>Calls</span>
              <span>Usage</span>
            </div>
            {s.models.length === 0 ? <p className="muted">No calls in the last 7 days.</p> : (
            <VirtualList
              label="Usage by model"
              items={s.models}
              rowHeight={32}
              height={Math.min(320, Math.max(32, s.models.length * 32))}
              rowKey={(r) => `${r.provider}\u0000${r.model}`}
              render={(r) => (
                <div className="usage-row" title={r.totals.estimate_note}>
                  <span>{r.provider}</span>
                  <code>{r.model}</code>
                  <span>{r.totals.calls}</span>
                  <span>{r.totals.label}</span>
                </div>
              )}
            />
            )}
          </section>
        </>
      ) : null}
      <section className="card">
        <label className="check">
          <input type="checkbox" checked={lookupOn} disabled={lookup.loading} onChange={(e) => void setLookup(e.target.checked)} /> Look up
          prices in the OpenRouter price list
        </label>
        <ErrorText error={error} />
      </section>
      <ErrorText error={prices.error} />
      <PriceTable
        rows={prices.value ?? []}
        onChange={(rows) => {
          prices.setValue(rows);
          summary.reload();
        }}
      />
    </div>
  );
}
