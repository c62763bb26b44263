import { useEffect, type ComponentType, type ReactElement } from 'react';
import { AgentsPage } from './agents/AgentsPage';
import { ApprovalsCount } from './agents/ApprovalsQueue';
import { FlightPage } from './agents/FlightPage';
import { LaunchPage } from './agents/LaunchPage';
import { ReviewPage } from './agents/ReviewPage';
import { RunPage } from './agents/RunPage';
import { listen } from './bridge/bridge';
import { ChatPage } from './chat/ChatPage';
import { EvalsPage } from './evals/EvalsPage';
import { RunningReplies } from './chat/RunningReplies';
import { ActivityPage } from './pages/ActivityPage';
import { AutoPage } from './pages/AutoPage';
import { LibraryPage } from './library/LibraryPage';
import { ModelsPage } from './pages/ModelsPage';
import { ProjectsPage } from './pages/ProjectsPage';
import { PreviewPage, ShipPage } from './pages/ProjectPages';
import { ProvidersPage } from './pages/ProvidersPage';
import { QuickPage } from './pages/QuickPage';
import { SettingsPage } from './pages/SettingsPage';
import { ArenaPage } from './lab/ArenaPage';
import { AgentArenaPage } from './arena/AgentArenaPage';
import { ImagesPage } from './images/ImagesPage';
import { FlowsPage } from './flows/FlowsPage';
import { StudioPage } from './images/StudioPage';
import { IdeasPage } from './lab/IdeasPage';
import { LabPage } from './lab/LabPage';
import { SkillsPage } from './tools/SkillsPage';
import { ToolServersPage } from './tools/ToolServersPage';
import { UsagePage } from './pages/UsagePage';
import { askForUpdateCheck, BackgroundSettings, UpdatesSettings } from './desktop/DesktopSettings';
import { AgentSettings } from './desktop/AgentSettings';
import { FeedbackPage, notePage } from './desktop/FeedbackPage';
import { RemoteSettings } from './desktop/RemoteSettings';
import { StartSheets } from './desktop/StartSheets';
import { SystemPage } from './desktop/SystemPage';
import { TerminalDock } from './terminal/TerminalDock';
import { VisualizerPage } from './desktop/VisualizerPage';
import { navigate, useRoute, type Route } from './router';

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
      if (typeof path === 'string') navigate(path);
    });
    // The tray's "Check for updates…" runs the check on the updates section.
    const unCheck = listen<unknown>('platform://check-updates', () => {
      askForUpdateCheck();
      navigate('/settings?section=updates');
    });
    const onKey = (e: KeyboardEvent) => {
      if (!e.altKey || e.ctrlKey || e.metaKey) return;
      const n = Number(e.key);
      if (n >= 1 && n <= LISTED.length) {
        e.preventDefault();
        navigate(LISTED[n - 1].path);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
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
                        navigate(p.path);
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
        {page ? page.render(route) : <NotFound path={route.path} />}
      </main>
    </div>
  );
}
