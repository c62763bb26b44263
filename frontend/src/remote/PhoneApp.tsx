// The paired phone's app: "/pair" exchanges the pairing secret for a device
// token; "/remote" shows the views named by "?view=".
import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { navigate, type Route } from '../router';
import { ApprovalsView } from './ApprovalsView';
import { ChatView } from './ChatView';
import { ReviewView } from './ReviewView';
import { RunsView, RunView, StartView } from './RunsViews';
import { ShipView } from './ShipView';
import { UsageView } from './UsageView';
import { ErrorLine, go, PhoneContext, useAction, useGet, usePhone } from './common';
import { NOT_SIGNED_IN, PhoneTransport } from './transport';
import './phone.css';

// The pairing secret from the address's fragment, taken once: the fragment
// leaves the address bar and the history entry at once.
let takenSecret: string | null = null;
export function takePairingSecret(): string | null {
  const hash = window.location.hash.replace(/^#/, '');
  if (hash) {
    try {
      takenSecret = decodeURIComponent(hash);
    } catch {
      takenSecret = hash;
    }
    window.history.replaceState(null, '', window.location.pathname + window.location.search);
  }
  return takenSecret;
}

export function defaultDeviceName(ua: string = navigator.userAgent): string {
  if (/iPhone/.test(ua)) return 'iPhone';
  if (/iPad/.test(ua)) return 'iPad';
  if (/Android/.test(ua)) return /Mobile/.test(ua) ? 'Android phone' : 'Android tablet';
  return 'Phone';
}

interface PairAnswer {
  device: { id: string; name: string };
  token: string;
}

function PairPage({ notice }: { notice: string | null }) {
  const api = usePhone();
  const [secret, setSecret] = useState(takePairingSecret);
  const [name, setName] = useState(defaultDeviceName);
  const action = useAction();
  // A code scanned again while this page is open arrives as a new fragment.
  const { setError } = action;
  useEffect(() => {
    const onHash = () => {
      if (!window.location.hash) return;
      setSecret(takePairingSecret());
      setError(null);
    };
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, [setError]);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!secret) return;
    const answer = await action.run(() => api.request<PairAnswer>('POST', '/api/pair', { secret, name }));
    if (!answer) return;
    api.setToken(answer.token);
    takenSecret = null;
    navigate('/remote', true);
  };
  return (
    <main className="ph-page ph-pair">
      <h1>Pair this phone</h1>
      {notice ? <p className="ph-notice" role="status">{notice}</p> : null}
      {secret ? (
        <form onSubmit={submit} className="ph-form">
          <label>
            Device name
            <input data-testid="pair-name" value={name} maxLength={40} onChange={(e) => setName(e.target.value)} />
          </label>
          <button type="submit" data-testid="pair-submit" disabled={action.busy}>
            {action.busy ? 'Pairing…' : 'Pair'}
          </button>
        </form>
      ) : (
        <p>On the computer, open Settings, Remote access, and scan the QR code with this phone.</p>
      )}
      <ErrorLine text={action.error} testId="pair-error" />
    </main>
  );
}

interface Me {
  agent_access: string;
  id: string;
  name: string;
  version: string;
}

function HomeView() {
  const me = useGet<Me>('/api/me');
  const approvals = useGet<unknown[]>('/api/approvals', 4000);
  const count = approvals.data?.length ?? 0;
  return (
    <section data-testid="phone-home">
      <h1>{me.data?.name ?? 'Corvanthis'}</h1>
      {me.data ? <p className="ph-muted">Agents started here may use: {me.data.agent_access.replace('_', ' ')}</p> : null}
      <ErrorLine text={me.error} />
      <nav className="ph-menu" aria-label="Views">
        <button type="button" onClick={() => go('runs')}>Agent runs</button>
        <button type="button" data-testid="start-open" onClick={() => go('start')}>Start an agent</button>
        <button type="button" onClick={() => go('approvals')}>
          Approvals{count ? ` (${count})` : ''}
        </button>
        <button type="button" data-testid="chat-open" onClick={() => go('chat')}>Chat</button>
        <button type="button" onClick={() => go('usage')}>Usage</button>
      </nav>
    </section>
  );
}

function RemoteShell({ route }: { route: Route }) {
  const view = route.query.get('view') ?? 'home';
  const id = route.query.get('id') ?? '';
  let body: ReactNode;
  switch (view) {
    case 'runs':
      body = <RunsView />;
      break;
    case 'start':
      body = <StartView />;
      break;
    case 'run':
      body = <RunView key={id} id={id} />;
      break;
    case 'approvals':
      body = <ApprovalsView />;
      break;
    case 'review':
      body = <ReviewView key={id} id={id} />;
      break;
    case 'ship':
      body = <ShipView key={id} id={id} />;
      break;
    case 'chat':
      body = <ChatView />;
      break;
    case 'usage':
      body = <UsageView />;
      break;
    default:
      body = <HomeView />;
  }
  return (
    <div className="ph-page">
      <header className="ph-bar">
        <a
          href="/remote"
          data-testid="nav-home"
          onClick={(e) => {
            e.preventDefault();
            go('home');
          }}
        >
          Corvanthis
        </a>
        {view !== 'home' ? (
          <button type="button" className="ph-link" onClick={() => window.history.back()}>
            Back
          </button>
        ) : null}
      </header>
      <main>{body}</main>
    </div>
  );
}

export function PhoneApp({ route, transport }: { route: Route; transport?: PhoneTransport }) {
  const [api] = useState(() => transport ?? new PhoneTransport());
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(
    () =>
      api.onSignedOut((message) => {
        setNotice(message);
        navigate('/pair', true);
      }),
    [api],
  );
  const pairing = route.path === '/pair' || !api.token();
  return (
    <PhoneContext.Provider value={api}>
      {pairing ? <PairPage notice={notice ?? (route.path === '/pair' ? null : NOT_SIGNED_IN)} /> : <RemoteShell route={route} />}
    </PhoneContext.Provider>
  );
}
