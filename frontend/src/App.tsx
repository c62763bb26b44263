import { Suspense, useEffect, type ComponentType, type ReactElement } from 'react';
import { ApprovalsCount } from './agents/ApprovalsQueue';
import { listen } from './bridge/bridge';
import { ChatPage } from './chat/ChatPage';
import { RunningReplies } from './chat/RunningReplies';
import { QuickPage } from './pages/QuickPage';
import { StartSheets } from './desktop/StartSheets';
import { notePage } from './desktop/previousPage';
import { navigate, parseRoute, useRoute, type Route } from './router';
import { lazyPage, preloadEveryPage, preloadOf } from './lazyPage';

// Chat, the navigation and the bridge load before the first paint; every
// other page is a chunk of its own, fetched on first use.
const AgentsPage = lazyPage(() => import('./agents/AgentsPage'), 'AgentsPage');
const FlightPage = lazyPage(() => import('./agents/FlightPage'), 'FlightPage');
const LaunchPage = lazyPage(() => import('./agents/LaunchPage'), 'LaunchPage');
const ReviewPage = lazyPage(() => import('./agents/ReviewPage'), 'ReviewPage');
const RunPage = lazyPage(() => import('./agents/RunPage'), 'RunPage');
const EvalsPage = lazyPage(() => import('./evals/EvalsPage'), 'EvalsPage');
const ActivityPage = lazyPage(() => import('./pages/ActivityPage'), 'ActivityPage');
const AutoPage = lazyPage(() => import('./pages/AutoPage'), 'AutoPage');
const LibraryPage = lazyPage(() => import('./library/LibraryPage'), 'LibraryPage');
const ModelsPage = lazyPage(() => import('./pages/ModelsPage'), 'ModelsPage');
const ProjectsPage = lazyPage(() => import('./pages/ProjectsPage'), 'ProjectsPage');
const PreviewPage = lazyPage(() => import('./pages/ProjectPages'), 'PreviewPage');
const ShipPage = lazyPage(() => import('./pages/ProjectPages'), 'ShipPage');
const ProvidersPage = lazyPage(() => import('./pages/ProvidersPage'), 'ProvidersPage');
const SettingsPage = lazyPage(() => import('./pages/SettingsPage'), 'SettingsPage');
const ArenaPage = lazyPage(() => import('./lab/ArenaPage'), 'ArenaPage');
const AgentArenaPage = lazyPage(() => import('./arena/AgentArenaPage'), 'AgentArenaPage');
const ImagesPage = lazyPage(() => import('./images/ImagesPage'), 'ImagesPage');
const FlowsPage = lazyPage(() => import('./flows/FlowsPage'), 'FlowsPage');
const StudioPage = lazyPage(() => import('./images/StudioPage'), 'StudioPage');
const IdeasPage = lazyPage(() => import('./lab/IdeasPage'), 'IdeasPage');
const LabPage = lazyPage(() => import('./lab/LabPage'), 'LabPage');
const SkillsPage = lazyPage(() => import('./tools/SkillsPage'), 'SkillsPage');
const ToolServersPage = lazyPage(() => import('./tools/ToolServersPage'), 'ToolServersPage');
const UsagePage = lazyPage(() => import('./pages/UsagePage'), 'UsagePage');
const BackgroundSettings = lazyPage(() => import('./desktop/DesktopSettings'), 'BackgroundSettings');
const UpdatesSettings = lazyPage(() => import('./desktop/DesktopSettings'), 'UpdatesSettings');
const AgentSettings = lazyPage(() => import('./desktop/AgentSettings'), 'AgentSettings');
const FeedbackPage = lazyPage(() => import('./desktop/FeedbackPage'), 'FeedbackPage');
const RemoteSettings = lazyPage(() => import('./desktop/RemoteSettings'), 'RemoteSettings');
const SystemPage = lazyPage(() => import('./desktop/SystemPage'), 'SystemPage');
const TerminalDock = lazyPage(() => import('./terminal/TerminalDock'), 'TerminalDock');
const VisualizerPage = lazyPage(() => import('./desktop/VisualizerPage'), 'VisualizerPage');

interface PageDef {
  path: string;
  label: string;
  render: (r: Route) => ReactElement;
}

const simple = (C: ComponentType) => () => <C />;

interface NavGroup {
  heading: string;
  pages: readonly PageDef[];
}

// The navigation: named groups, each page listed once. Cloud providers and
// Usage are parts of Settings, reached through its tabs.
export const NAV: readonly NavGroup[] = [
  {
    heading: 'Work',
    pages: [
      { path: '/chat', label: 'Chat', render: (r) => <ChatPage chatId={r.query.get('id')} /> },
      {
        path: '/agents',
        label: 'Agents',
        render: (r) => {
          const id = r.query.get('id');
          return id ? <RunPage key={id} runId={id} /> : <AgentsPage />;
        },
      },
      { path: '/projects', label: 'Projects', render: simple(ProjectsPage) },
      { path: '/ship', label: 'Ship', render: (r) => <ShipPage key={r.query.get('project') ?? ''} project={r.query.get('project')} /> },
      { path: '/preview', label: 'Preview', render: (r) => <PreviewPage key={r.query.get('project') ?? ''} project={r.query.get('project')} /> },
      { path: '/flows', label: 'Flows', render: simple(FlowsPage) },
      { path: '/terminal', label: 'Terminal', render: (r) => <TerminalDock key={r.query.toString()} projectPath={r.query.get('project')} runId={r.query.get('run')} /> },
    ],
  },
  {
    heading: 'Models',
    pages: [
      { path: '/models', label: 'Local models', render: simple(ModelsPage) },
      { path: '/autopick', label: 'Model choice', render: simple(AutoPage) },
      { path: '/lab', label: 'Model lab', render: simple(LabPage) },
      { path: '/arena', label: 'Model arena', render: simple(ArenaPage) },
      { path: '/agent-arena', label: 'Agent arena', render: simple(AgentArenaPage) },
      { path: '/evals', label: 'Evaluations', render: simple(EvalsPage) },
    ],
  },
  {
    heading: 'Knowledge and tools',
    pages: [
      { path: '/library', label: 'Library', render: simple(LibraryPage) },
      { path: '/mcp', label: 'Tool servers', render: simple(ToolServersPage) },
      { path: '/skills', label: 'Skills', render: simple(SkillsPage) },
    ],
  },
  {
    heading: 'Create',
    pages: [
      { path: '/images', label: 'Images', render: simple(ImagesPage) },
      { path: '/studio', label: 'Sprite studio', render: simple(StudioPage) },
      { path: '/ideas', label: 'Ideas', render: simple(IdeasPage) },
      { path: '/visualizer', label: 'Visualizer', render: simple(VisualizerPage) },
    ],
  },
  {
    heading: 'Workbench',
    pages: [
      { path: '/activity', label: 'Activity', render: simple(ActivityPage) },
      { path: '/system', label: 'System', render: simple(SystemPage) },
      { path: '/settings', label: 'Settings', render: (r) => settingsSection(r.query.get('section')) },
      { path: '/feedback', label: 'Feedback', render: simple(FeedbackPage) },
    ],
  },
];

// The listed pages in navigation order (Alt+1 is the first).
export const LISTED: readonly PageDef[] = NAV.flatMap((g) => g.pages);

// Every page with a path of its own.
export const PAGES: readonly PageDef[] = [
  ...LISTED,
  { path: '/providers', label: 'Cloud providers', render: simple(ProvidersPage) },
  { path: '/usage', label: 'Usage', render: simple(UsagePage) },
];

// Pages reached from others, not listed in the navigation.
const LINKED: readonly PageDef[] = [
  { path: '/agents/new', label: 'New run', render: simple(LaunchPage) },
  { path: '/review', label: 'Review', render: (r) => <ReviewPage key={r.query.get('run') ?? ''} runId={r.query.get('run') ?? ''} /> },
  { path: '/flight', label: 'Timeline', render: (r) => <FlightPage key={r.query.get('run') ?? ''} runId={r.query.get('run') ?? ''} /> },
];

function settingsSection(section: string | null): ReactElement {
  if (section === 'background') return <BackgroundSettings />;
  if (section === 'updates') return <UpdatesSettings />;
  if (section === 'remote') return <RemoteSettings />;
  if (section === 'agents') return <AgentSettings />;
  return <SettingsPage />;
}

export function pageFor(path: string): PageDef | undefined {
  return path === '/'
    ? PAGES[0]
    : (PAGES.find((p) => p.path === path) ?? LINKED.find((p) => p.path === path));
}

// Loads the page at `href` before the first render, so that it does not
// suspend.
export async function preparePage(href: string): Promise<void> {
  const route = parseRoute(href);
  const page = pageFor(route.path);
  try {
    await preloadOf(page?.render(route));
  } catch {
    // The page shows its own failure when it renders.
  }
}

// Moves to `href` once its page has loaded, so the old page stays until the
// new one can draw. A move overtaken meanwhile (by another one or by the
// address changing) is dropped.
let opening = 0;
function open(href: string): void {
  const ticket = ++opening;
  const from = window.location.href;
  void preparePage(href).then(() => {
    if (ticket === opening && window.location.href === from) navigate(href);
  });
}

function NotFound({ path }: { path: string }) {
  return (
    <div className="page">
      <h1>Not available</h1>
      <p>
        The page <code>{path}</code> is not part of this build.
      </p>
    </div>
  );
}

export function App() {
  const route = useRoute();

  useEffect(() => {
    const un = listen<unknown>('platform://navigate', (path) => {
      if (typeof path === 'string') open(path);
    });
    // The tray's "Check for updates…" runs the check on the updates section.
    const unCheck = listen<unknown>('platform://check-updates', () => {
      void import('./desktop/DesktopSettings').then((m) => {
        m.askForUpdateCheck();
        open('/settings?section=updates');
      });
    });
    const onKey = (e: KeyboardEvent) => {
      if (!e.altKey || e.ctrlKey || e.metaKey) return;
      const n = Number(e.key);
      if (n >= 1 && n <= LISTED.length) {
        e.preventDefault();
        open(LISTED[n - 1].path);
      }
    };
    window.addEventListener('keydown', onKey);
    // The other pages load while the window is idle after the first paint.
    const idle = window.setTimeout(preloadEveryPage, 1000);
    return () => {
      window.clearTimeout(idle);
      un();
      unCheck();
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  if (route.path === '/quick') return <QuickPage />;

  const page = pageFor(route.path);
  // Settings' parts keep Settings marked in the navigation.
  const activePath = page?.path === '/providers' || page?.path === '/usage' ? '/settings' : page?.path;
  if (route.path !== '/feedback') notePage(route.path + (route.query.size ? `?${route.query}` : ''));
  return (
    <div className="frame" data-testid="app-frame">
      <a className="skip" href="#content">
        Skip to content
      </a>
      <nav className="nav" aria-label="Pages">
        <div className="brand">Corvanthis</div>
        {NAV.map((g) => (
          <section key={g.heading} className="nav-group" aria-label={g.heading}>
            <h2 className="nav-heading">{g.heading}</h2>
            <ul>
              {g.pages.map((p) => {
                const i = LISTED.indexOf(p);
                return (
                  <li key={p.path}>
                    <a
                      href={p.path}
                      aria-current={p.path === activePath ? 'page' : undefined}
                      title={i < 9 ? `Alt+${i + 1}` : undefined}
                      onClick={(e) => {
                        e.preventDefault();
                        open(p.path);
                      }}
                    >
                      {p.label}
                    </a>
                  </li>
                );
              })}
            </ul>
          </section>
        ))}
        <RunningReplies />
        <ApprovalsCount />
      </nav>
      <main id="content" tabIndex={-1}>
        <StartSheets />
        <Suspense fallback={<div className="page" aria-busy="true" />}>
          {page ? page.render(route) : <NotFound path={route.path} />}
        </Suspense>
      </main>
    </div>
  );
}
