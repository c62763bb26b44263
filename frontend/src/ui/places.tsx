// Places that texts of the core name ("Settings > Cloud providers", the Lab,
// Evals) as links to the pages that hold them.
import type { ReactNode } from 'react';
import { navigate } from '../router';

export function PlaceLink({ to, children }: { to: string; children: ReactNode }) {
  return (
    <a
      href={to}
      className="place-link"
      onClick={(e) => {
        e.preventDefault();
        navigate(to);
      }}
    >
      {children}
    </a>
  );
}

// Longest names first, so "Settings > Cloud providers" wins over "Settings".
const PLACES: readonly [RegExp, string][] = [
  [/Settings > Cloud providers/, '/providers'],
  [/Settings > Providers/, '/providers'],
  [/Settings > Usage/, '/usage'],
  [/\bMCP page\b/, '/mcp'],
  [/\bEvals\b/, '/evals'],
  [/\bthe Lab\b|\bLab\b/, '/lab'],
];

export function placeParts(text: string): (string | { text: string; to: string })[] {
  const out: (string | { text: string; to: string })[] = [];
  let rest = text;
  while (rest) {
    let best: { at: number; len: number; to: string } | null = null;
    for (const [re, to] of PLACES) {
      const m = re.exec(rest);
      if (m && (!best || m.index < best.at)) best = { at: m.index, len: m[0].length, to };
    }
    if (!best) break;
    if (best.at > 0) out.push(rest.slice(0, best.at));
    out.push({ text: rest.slice(best.at, best.at + best.len), to: best.to });
    rest = rest.slice(best.at + best.len);
  }
  if (rest) out.push(rest);
  return out;
}

// A text of the core with the places it names as links.
export function PlaceText({ text }: { text: string }) {
  return (
    <>
      {placeParts(text).map((p, i) =>
        typeof p === 'string' ? (
          p
        ) : (
          <PlaceLink key={i} to={p.to}>
            {p.text}
          </PlaceLink>
        ),
      )}
    </>
  );
}

// Settings and the pages that texts name as its parts ("Settings > Cloud
// providers", "Settings > Providers", "Settings > Usage").
const SETTINGS_PARTS: readonly [string, string][] = [
  ['/settings', 'General'],
  ['/providers', 'Cloud providers'],
  ['/usage', 'Usage'],
  ['/settings?section=remote', 'Remote'],
  ['/settings?section=agents', 'Agents'],
  ['/settings?section=background', 'Background'],
  ['/settings?section=updates', 'Updates'],
];

export function SettingsTabs({ current }: { current: string }) {
  return (
    <nav className="tabs" aria-label="Settings" data-testid="settings-tabs">
      <span className="muted">Settings &gt;</span>
      {SETTINGS_PARTS.map(([to, label]) => (
        <a
          key={to}
          href={to}
          aria-current={to === current ? 'page' : undefined}
          onClick={(e) => {
            e.preventDefault();
            navigate(to);
          }}
        >
          {label}
        </a>
      ))}
    </nav>
  );
}
