// Tokens and money spent: today, this week, per model, and per day.
import { moneyText } from '../chat/logic';
import { DayChart, initialMetric } from '../pages/DayChart';
import type { Totals, UsageSummary } from '../types';
import { ErrorLine, useGet } from './common';
import { countText } from '../ui/text';

function TotalsLine({ label, t }: { label: string; t: Totals }) {
  return (
    <p>
      <strong>{label}</strong>: {countText(t.tokens, 'token')} in {countText(t.calls, 'call')}, {moneyText(t.cost + t.api_equivalent)}
      {t.unpriced ? ` (${t.unpriced} unpriced)` : ''}
    </p>
  );
}

export function UsageView() {
  const usage = useGet<UsageSummary>('/api/usage');
  const u = usage.data;
  return (
    <section>
      <h1>Usage</h1>
      <ErrorLine text={usage.error} />
      {u ? (
        <>
          <TotalsLine label="Today" t={u.today} />
          <TotalsLine label="This week" t={u.week} />
          <div className="ph-chart">
            <DayChart days={u.days} metric={initialMetric(u.days)} />
          </div>
          <h2>Per model</h2>
          <ul className="ph-list">
            {u.models.map((m) => (
              <li key={`${m.provider}/${m.model}`} className="ph-box">
                <div className="ph-card-title">{m.model}</div>
                <div className="ph-muted">
                  {m.provider} · {countText(m.totals.tokens, 'token')} · {moneyText(m.totals.cost + m.totals.api_equivalent)}
                </div>
              </li>
            ))}
          </ul>
        </>
      ) : null}
    </section>
  );
}
