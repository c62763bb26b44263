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

export const PAGES: readonly PageDef[] = [
  { path: '/chat', label: 'Chat', render: (r) => <ChatPage chatId={r.query.get('id')} /> },
  { path: '/models', label: 'Local models', render: simple(ModelsPage) },
  { path: '/providers', label: 'Cloud providers', render: simple(ProvidersPage) },
  { path: '/autopick', label: 'Model choice', render: simple(AutoPage) },
  { path: '/projects', label: 'Projects', render: simple(ProjectsPage) },
  { path: '/activity', label: 'Activity', render: simple(ActivityPage) },
  { path: '/library', label: 'Library', render: simple(LibraryPage) },
  { path: '/mcp', label: 'Tool servers', render: simple(ToolServersPage) },
  { path: '/skills', label: 'Skills', render: simple(SkillsPage) },
  { path: '/lab', label: 'Model lab', render: simple(LabPage) },
  { path: '/arena', label: 'Model arena', render: simple(ArenaPage) },
  { path: '/ideas', label: 'Ideas', render: simple(IdeasPage) },
  { path: '/agent-arena', label: 'Agent arena', render: simple(AgentArenaPage) },
  { path: '/images', label: 'Images', render: simple(ImagesPage) },
  { path: '/studio', label: 'Sprite studio', render: simple(StudioPage) },
  { path: '/flows', label: 'Flows', render: simple(FlowsPage) },
  { path: '/usage', label: 'Usage', render: simple(UsagePage) },
  { path: '/settings', label: 'Settings', render: (r) => settingsSection(r.query.get('section')) },
  { path: '/terminal', label: 'Terminal', render: (r) => <TerminalDock key={r.query.toString()} projectPath={r.query.get('project')} runId={r.query.get('run')} /> },
  { path: '/system', label: 'System', render: simple(SystemPage) },
  { path: '/visualizer', label: 'Visualizer', render: simple(VisualizerPage) },
  { path: '/feedback', label: 'Feedback', render: simple(FeedbackPage) },
  {
    path: '/agents',
    label: 'Agents',
    render: (r) => {
      const id = r.query.get('id');
      return id ? <RunPage key={id} runId={id} /> : <AgentsPage />;
    },
  },
  { path: '/evals', label: 'Evaluations', render: simple(EvalsPage) },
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
      if (n >= 1 && n <= PAGES.length) {
        e.preventDefault();
        navigate(PAGES[n - 1].path);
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
  const activePath = page?.path;
  if (route.path !== '/feedback') notePage(route.path + (route.query.size ? `?${route.query}` : ''));
  return (
    <div className="frame" data-testid="app-frame">
      <a className="skip" href="#content">
        Skip to content
      </a>
      <nav className="nav" aria-label="Pages">
        <div className="brand">Corvanthis</div>
        <ul>
          {PAGES.map((p, i) => (
            <li key={p.path}>
              <a
                href={p.path}
                aria-current={p.path === activePath ? 'page' : undefined}
                title={`Alt+${i + 1}`}
                onClick={(e) => {
                  e.preventDefault();
                  navigate(p.path);
                }}
              >
                {p.label}
              </a>
            </li>
          ))}
        </ul>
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
