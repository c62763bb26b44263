import { useState } from 'react';
import { invoke } from '../bridge/bridge';
import type { Project } from '../types';
import { ConfirmDialog, ErrorText, formatTime, useLoad } from '../ui/common';

// The native folder dialog: a path, or null when the user cancelled.
export async function chooseFolder(title = 'Add a project folder'): Promise<string | null> {
  const picked = await invoke<string | string[] | null>('plugin:dialog|open', {
    options: { directory: true, multiple: false, title },
  });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked ?? null;
}

export function ProjectsPage() {
  const list = useLoad(() => invoke<Project[]>('list_projects'));
  const [error, setError] = useState<unknown>(null);
  const [toRemove, setToRemove] = useState<Project | null>(null);

  const add = async () => {
    setError(null);
    try {
      const path = await chooseFolder();
      if (!path) return;
      await invoke<Project>('add_project', { path });
      list.reload();
    } catch (e) {
      setError(e);
    }
  };

  const remove = async (p: Project) => {
    setToRemove(null);
    setError(null);
    try {
      await invoke('remove_project', { id: p.id });
      list.reload();
    } catch (e) {
      setError(e);
    }
  };

  const projects = list.value ?? [];
  return (
    <div className="page">
      <h1>Projects</h1>
      <div className="row">
        <button onClick={() => void add()}>Add folder…</button>
      </div>
      <ErrorText error={list.error} />
      <ErrorText error={error} />
      {projects.length === 0 && !list.loading ? <p className="muted">No projects yet.</p> : null}
      <ul className="cards">
        {projects.map((p) => (
          <li key={p.id} className="card row">
            <div className="grow">
              <strong>{p.name}</strong>
              <div className="muted small">
                <code>{p.path}</code> · added {formatTime(p.added_at)}
              </div>
            </div>
            <button className="danger" onClick={() => setToRemove(p)}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      {toRemove ? (
        <ConfirmDialog
          title="Remove project"
          message={`Remove ${toRemove.name} from the list? The folder and its files stay where they are.`}
          confirmLabel="Remove"
          onConfirm={() => void remove(toRemove)}
          onCancel={() => setToRemove(null)}
        />
      ) : null}
    </div>
  );
}
