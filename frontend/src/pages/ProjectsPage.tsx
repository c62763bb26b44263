import { useEffect, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { PreviewPane } from '../preview/PreviewPane';
import { ShipDialog } from '../ship/ShipDialog';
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
  const [shipping, setShipping] = useState<Project | null>(null);
  const [previewing, setPreviewing] = useState<Project | null>(null);
  // Which folders can be shipped, by path.
  const [repos, setRepos] = useState<Record<string, boolean>>({});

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
  useEffect(() => {
    let live = true;
    for (const p of list.value ?? [])
      void invoke<boolean>('ship_is_repo', { projectPath: p.path }).then(
        (yes) => live && setRepos((r) => ({ ...r, [p.path]: yes })),
        () => live && setRepos((r) => ({ ...r, [p.path]: false })),
      );
    return () => {
      live = false;
    };
  }, [list.value]);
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
            <button onClick={() => setPreviewing(p)}>Preview</button>
            <button
              disabled={!repos[p.path]}
              title={repos[p.path] ? undefined : 'This folder is not a git repository.'}
              onClick={() => setShipping(p)}
            >
              Ship
            </button>
            <button className="danger" onClick={() => setToRemove(p)}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      {previewing ? (
        <div className="modal-backdrop">
          <div className="modal preview-modal" role="dialog" aria-modal="true" aria-label="Preview">
            <PreviewPane projectPath={previewing.path} onClose={() => setPreviewing(null)} />
          </div>
        </div>
      ) : null}
      {shipping ? <ShipDialog projectPath={shipping.path} onClose={() => setShipping(null)} /> : null}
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
