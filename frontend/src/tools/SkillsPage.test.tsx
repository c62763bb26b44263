import { afterEach, describe, expect, it } from 'vitest';
import { button, click, fakeBridge, mount, type Mounted } from '../test/harness';
import type { SkillRow } from './logic';
import { GONE, SkillsPage, splitFrontMatter } from './SkillsPage';

let m: Mounted | undefined;
afterEach(() => m?.unmount());

const own = (n: number): SkillRow => ({ id: `c:my-skill-${n}`, name: `my-skill-${n}`, description: 'One sentence.', dir: `/h/.corvanthis/skills/my-skill-${n}`, source: 'Corvanthis' });
const claude: SkillRow = { id: 'cc:pdf', name: 'pdf', description: 'Reads PDFs.', dir: '/h/.claude/skills/pdf', source: 'Claude Code' };

// The skills commands over an in-memory skills folder and setting.
function setup(initial: SkillRow[]) {
  const fake = fakeBridge();
  const mine = [...initial];
  let include = true;
  fake.on('skills_list', (a) => {
    if (typeof a.includeClaudeSkills === 'boolean') include = a.includeClaudeSkills;
    return { skills: include ? [...mine, claude] : [...mine], include_claude: include, vessric_dir: '/h/.corvanthis/skills', claude_dir: '/h/.claude/skills' };
  });
  fake.on('skills_create', () => {
    const s = own(mine.length + 1);
    mine.push(s);
    return s.dir;
  });
  fake.on('skills_read', (a) => {
    if (a.id === 'gone') throw GONE;
    return { text: '---\nname: x\n---\n\n# Title\n\n<img src=x onerror="alert(1)">', truncated: a.id === claude.id, files: ['ref.md'] };
  });
  return fake;
}

const names = () => [...m!.el.querySelectorAll('[data-testid=skill]')].map((b) => b.getAttribute('data-name'));

describe('skills page', () => {
  it('creates a skill and opens it, rendering its file sanitised', async () => {
    setup([]);
    m = await mount(<SkillsPage />);
    expect(names()).toEqual(['pdf']);
    await click(button(m.el, 'New skill'));
    expect(names()).toEqual(['my-skill-1', 'pdf']);
    expect(m.el.querySelector('[aria-current=true]')?.getAttribute('data-name')).toBe('my-skill-1');
    const file = m.el.querySelector('[data-testid=skill-file]') as HTMLElement;
    expect(file.querySelector('h1')?.textContent).toBe('Title');
    expect(file.querySelector('pre')?.textContent).toBe('name: x');
    expect(file.querySelector('img')?.getAttribute('onerror')).toBeNull();
    expect(file.querySelector('[data-testid=skill-files]')?.textContent).toBe('ref.md');
    expect(file.querySelector('[data-testid=skill-truncated]')).toBeNull();
  });

  it('sends the Claude Code switch and notes a cut file', async () => {
    const fake = setup([own(1)]);
    m = await mount(<SkillsPage />);
    await click(m.el.querySelector('[data-name=pdf]'));
    expect(m.el.querySelector('[data-testid=skill-truncated]')).not.toBeNull();
    await click(m.el.querySelector('[data-testid=include-claude]'));
    expect(fake.callsOf('skills_list').at(-1)).toEqual({ includeClaudeSkills: false });
    expect(names()).toEqual(['my-skill-1']);
    expect((m.el.querySelector('[data-testid=include-claude]') as HTMLInputElement).checked).toBe(false);
  });

  it('offers Rescan with the sentence of a vanished skill', async () => {
    const fake = setup([{ ...own(1), id: 'gone' }]);
    m = await mount(<SkillsPage />);
    await click(m.el.querySelector('[data-name=my-skill-1]'));
    const alert = m.el.querySelector('[role=alert]') as HTMLElement;
    expect(alert.textContent).toContain(GONE);
    const before = fake.callsOf('skills_list').length;
    await click(button(alert, 'Rescan'));
    expect(fake.callsOf('skills_list').length).toBe(before + 1);
  });

  it('splits front matter only at the start', () => {
    expect(splitFrontMatter('---\na: 1\n---\nbody')).toEqual({ front: 'a: 1', body: 'body' });
    expect(splitFrontMatter('text\n---\na\n---\n')).toEqual({ front: null, body: 'text\n---\na\n---\n' });
  });
});
