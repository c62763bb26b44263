import { act, useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { RemoteModel } from '../types';
import { fakeBridge, flush, mount, type, type Mounted } from '../test/harness';
import { ModelPicker } from './ModelPicker';
import { modelRow } from './modelRows';

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  m = undefined;
});

const row = (id: string, extra: Partial<RemoteModel> = {}) => modelRow(id, extra);

const pickerModels: RemoteModel[] = [
  row('qwen3:8b'),
  row('nomic-embed-text', { output_text: false }),
  row('fake::agent-model', { price_in: 3, price_out: 15, display_name: 'Agent Model' }),
  row('fake::text-embedding', { output_text: false }),
];

function Harness(props: { initial: string; embedding?: boolean; auto?: boolean; models?: RemoteModel[] | null }) {
  const [value, setValue] = useState(props.initial);
  return (
    <>
      <ModelPicker models={props.models === null ? undefined : (props.models ?? pickerModels)} value={value} onChange={setValue} auto={props.auto ? 'agent' : null} embedding={props.embedding} />
      <output>{value}</output>
    </>
  );
}

async function choose(select: HTMLSelectElement, value: string) {
  await act(async () => {
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
}

const select = () => m!.el.querySelector<HTMLSelectElement>('[data-testid=model-picker]')!;
const written = () => m!.el.querySelector('output')!.textContent;
const options = () => [...select().options].map((o) => `${(o.parentElement as HTMLOptGroupElement).label ?? ''}|${o.textContent}|${o.value}`);

describe('model picker', () => {
  it('offers Auto, the models that chat by provider under their names, and Other…', async () => {
    const fake = fakeBridge();
    fake.on('ziruvevir_pick', { model: 'fake::agent-model', reason: 'cloud', source: 'lab' });
    m = await mount(<Harness initial="" auto />);
    expect(options()).toEqual([
      '|Auto — Agent Model · cloud|',
      'Local models|qwen3:8b|qwen3:8b',
      'Fake Cloud|Agent Model|fake::agent-model',
      '|Other…|\u0000other',
    ]);
    expect(fake.callsOf('ziruvevir_pick')).toEqual([{ task: 'agent' }]);
    await choose(select(), 'fake::agent-model');
    expect(written()).toBe('fake::agent-model');
    expect(m.el.textContent).toContain('list $3/$15 per M');
    await choose(select(), '');
    expect(written()).toBe('');
  });

  it('says when Auto has nothing to pick', async () => {
    fakeBridge().on('ziruvevir_pick', null);
    m = await mount(<Harness initial="" auto />);
    expect(select().options[0].textContent).toBe('Auto — nothing to pick yet');
  });

  it('takes a typed reference under Other…, and shows one it does not list there', async () => {
    fakeBridge();
    m = await mount(<Harness initial="qwen3:8b" />);
    await choose(select(), '\u0000other');
    await type(m.el.querySelector('[data-testid=model-picker-other]'), 'p::typed');
    await flush();
    expect(written()).toBe('p::typed');
    expect(select().value).toBe('\u0000other');
    m.unmount();
    m = await mount(<Harness initial="gone:1b" />);
    expect(select().value).toBe('\u0000other');
    expect(m.el.querySelector<HTMLInputElement>('[data-testid=model-picker-other]')!.value).toBe('gone:1b');
  });

  it('shows a chosen model as its reference while the models are read, with no box to type in', async () => {
    fakeBridge().on('ziruvevir_pick', null);
    m = await mount(<Harness initial="fake::agent-model" models={null} auto />);
    expect(select().value).toBe('fake::agent-model');
    expect(select().selectedOptions[0].textContent).toBe('fake::agent-model');
    expect(m.el.querySelector('[data-testid=model-picker-other]')).toBeNull();
    await act(async () => m!.root.render(<Harness initial="fake::agent-model" auto />));
    expect(select().selectedOptions[0].textContent).toBe('Agent Model');
    expect(options().filter((o) => o.endsWith('|fake::agent-model'))).toHaveLength(1);
  });

  it('asks for a model while none is chosen, with no box to type in', async () => {
    fakeBridge();
    m = await mount(<Harness initial="" />);
    expect(select().value).toBe('');
    expect(select().selectedOptions[0].textContent).toBe('Choose a model');
    expect(m.el.querySelector('[data-testid=model-picker-other]')).toBeNull();
  });

  it('keeps embedding models only where one is wanted', async () => {
    fakeBridge();
    m = await mount(<Harness initial="nomic-embed-text" embedding />);
    expect(select().value).toBe('nomic-embed-text');
    expect(options()).toContain('Fake Cloud|text-embedding|fake::text-embedding');
  });
});
