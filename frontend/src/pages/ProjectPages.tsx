import { useState, type ReactElement } from 'react';
import { invoke } from '../bridge/bridge';
import { PreviewPane } from '../preview/PreviewPane';
import { navigate } from '../router';
import { ShipDialog } from '../ship/ShipDialog';
import type { Project } from '../types';
import { ErrorText, useLoad } from '../ui/common';
import { PlaceLink } from '../ui/places';

// A page that works on one project: it asks which, then shows `body` for it.
function ProjectPage(props: { title: string; path: string; project: string | null; body: (path: string, close: () => void) => ReactElement }) {
  const projects = useLoad(() => invoke<Project[]>('list_projects'));
  const [chosen, setChosen] = useState(props.project ?? '');
  const choose = (path: string) => {
    setChosen(path);
    navigate(path ? `${props.path}?${new URLSearchParams({ project: path }).toString()}` : props.path, true);
  };
  const list = projects.value ?? [];
  return (
    <div className="page">
      <h1>{props.title}</h1>
      <ErrorText error={projects.error} />
      {projects.value && list.length === 0 ? (
        <p className="muted">
          Add a project first in <PlaceLink to="/projects">Projects</PlaceLink>.
        </p>
      ) : (
        <label>
          Project{' '}
          <select data-testid="page-project" value={chosen} onChange={(e) => choose(e.target.value)}>
            <option value="">Choose a project</option>
            {chosen && !list.some((p) => p.path === chosen) ? <option value={chosen}>{chosen}</option> : null}
            {list.map((p) => (
              <option key={p.id} value={p.path}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {chosen ? props.body(chosen, () => choose('')) : null}
    </div>
  );
}

export function ShipPage({ project }: { project: string | null }) {
  return <ProjectPage title="Ship" path="/ship" project={project} body={(path, close) => <ShipDialog key={path} projectPath={path} onClose={close} />} />;
}

export function PreviewPage({ project }: { project: string | null }) {
  return (
    <ProjectPage
      title="Preview"
      path="/preview"
      project={project}
      body={(path, close) => (
        <section className="card preview-page">
          <PreviewPane key={path} projectPath={path} onClose={close} />
        </section>
      )}
    />
  );
}
