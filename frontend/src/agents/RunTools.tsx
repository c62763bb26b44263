import { invoke } from '../bridge/bridge';
import type { ImageModel } from '../images/images';
import type { SkillsList } from '../tools/logic';
import type { Collection } from '../types';
import { useLoad } from '../ui/common';

// What a run may reach beyond its project: tool servers, skills, library
// collections and an image model. Lists that cannot be read offer nothing.
export interface RunTools {
  mcp: boolean;
  skills: string[];
  collections: string[];
  imageModel: string;
}

export const NO_TOOLS: RunTools = { mcp: false, skills: [], collections: [], imageModel: '' };

// The configuration fields of `tools`, leaving out what is off.
export function toolFields(tools: RunTools): Record<string, unknown> {
  return {
    mcp: tools.mcp,
    skills: tools.skills,
    ...(tools.collections.length ? { library: { collections: tools.collections } } : {}),
    ...(tools.imageModel ? { image_model: tools.imageModel } : {}),
  };
}

function toggle(list: string[], item: string, on: boolean): string[] {
  return on ? [...list.filter((x) => x !== item), item] : list.filter((x) => x !== item);
}

export function RunToolsChoice({ value, onChange }: { value: RunTools; onChange: (t: RunTools) => void }) {
  const skills = useLoad(() => invoke<SkillsList>('skills_list'));
  const collections = useLoad(() => invoke<Collection[]>('library_list_collections'));
  const images = useLoad(() => invoke<ImageModel[]>('image_models'));
  return (
    <fieldset className="card" data-testid="run-tools">
      <legend>Tools</legend>
      <label className="check">
        <input type="checkbox" checked={value.mcp} onChange={(e) => onChange({ ...value, mcp: e.target.checked })} /> Tool
        servers (MCP)
      </label>
      {skills.value?.skills.length ? (
        <div>
          Skills
          {skills.value.skills.map((s) => (
            <label key={s.id} className="check" title={s.description}>
              <input
                type="checkbox"
                data-skill={s.name}
                checked={value.skills.includes(s.name)}
                onChange={(e) => onChange({ ...value, skills: toggle(value.skills, s.name, e.target.checked) })}
              />{' '}
              {s.name}
            </label>
          ))}
        </div>
      ) : null}
      {collections.value?.length ? (
        <div>
          Library
          {collections.value.map((c) => (
            <label key={c.id} className="check">
              <input
                type="checkbox"
                data-collection={c.id}
                checked={value.collections.includes(c.id)}
                onChange={(e) =>
                  onChange({ ...value, collections: toggle(value.collections, c.id, e.target.checked) })
                }
              />{' '}
              {c.name}
            </label>
          ))}
        </div>
      ) : null}
      {images.value?.length ? (
        <label>
          Image model
          <select
            aria-label="Image model"
            value={value.imageModel}
            onChange={(e) => onChange({ ...value, imageModel: e.target.value })}
          >
            <option value="">None</option>
            {images.value.map((m) => (
              <option key={m.id} value={m.id}>
                {m.label} ({m.provider_name})
              </option>
            ))}
          </select>
        </label>
      ) : null}
    </fieldset>
  );
}
