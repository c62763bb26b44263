// The SHIP dialog's logic apart from its view: which files start ticked, the
// request it sends, the steps a plan will take and how a diff's lines read.
import type { ShipAction, ShipFileRow, ShipInfo, ShipOutcome, ShipPlan, ShipReq, ShipStep } from './types';

// The run's files when the dialog knows them, otherwise every change.
export function initialTicks(info: ShipInfo): Set<string> {
  const rows = info.recorded ? info.files.filter((f) => f.from_run) : info.files;
  return new Set(rows.map((f) => f.path));
}

// The ticked paths in the order of the file list.
export function tickedPaths(files: readonly ShipFileRow[], ticked: ReadonlySet<string>): string[] {
  return files.filter((f) => ticked.has(f.path)).map((f) => f.path);
}

export interface ShipForm {
  branch: string;
  base: string;
  message: string;
  prTitle: string;
  prBody: string;
  draft: boolean;
  action: ShipAction;
  amend: boolean;
}

export function request(projectPath: string, runId: string | null, files: string[], form: ShipForm): ShipReq {
  return {
    project_path: projectPath,
    run_id: runId,
    files,
    branch: form.branch,
    base: form.base,
    message: form.message,
    pr_title: form.prTitle,
    pr_body: form.prBody,
    draft: form.draft,
    action: form.action,
    amend: form.amend,
  };
}

// The steps the plan takes, each pending until the execution answers.
export function plannedSteps(plan: ShipPlan): ShipStep[] {
  const steps: ShipStep[] = [{ name: 'commit', state: 'pending', detail: '' }];
  if (plan.push) steps.push({ name: 'push', state: 'pending', detail: '' });
  if (plan.pr !== 'none') steps.push({ name: 'pr', state: 'pending', detail: '' });
  return steps;
}

// The planned steps with the outcome's states; a step after a failure did not run.
export function finishedSteps(planned: ShipStep[], outcome: ShipOutcome): (ShipStep | { name: string; state: 'not run'; detail: string })[] {
  return planned.map((p) => outcome.steps.find((s) => s.name === p.name) ?? { name: p.name, state: 'not run', detail: '' });
}

// The first 12 digits of a plan hash, as the dialog shows it.
export function shortHash(hash: string): string {
  return hash.slice(0, 12);
}

export type DiffLineKind = 'add' | 'remove' | 'hunk' | 'meta' | 'context';

export function diffLineKind(line: string): DiffLineKind {
  if (line.startsWith('+++') || line.startsWith('---') || line.startsWith('diff ') || line.startsWith('index '))
    return 'meta';
  if (line.startsWith('@@')) return 'hunk';
  if (line.startsWith('+')) return 'add';
  if (line.startsWith('-')) return 'remove';
  return 'context';
}

// What the dialog says after the commit step failed on a branch it created.
export function branchLeftNote(plan: ShipPlan, outcome: ShipOutcome, currentBranch: string | null): string | null {
  const commit = outcome.steps.find((s) => s.name === 'commit');
  if (!plan.new_branch || commit?.state !== 'failed' || currentBranch !== plan.branch) return null;
  return `The branch ${plan.branch} was created and is checked out; nothing was committed.`;
}

// The sentence pull requests refuse an origin with; then GitHub CLI is not asked.
export const PR_ORIGIN_REFUSED =
  'Pull requests need origin to be an address like https://github.com/owner/repo, and it is not. Commit and push still work.';

// "1 file", "2 files", or the staged work when no file is selected.
function committed(plan: ShipPlan): string {
  const n = plan.files.length;
  return n === 0 ? 'the staged work' : `${n} file${n === 1 ? '' : 's'}`;
}

// What the dialog says before shipping a plan that makes a new branch: the
// checkout moves to it.
export function beforeShipping(plan: ShipPlan, currentBranch: string | null): string | null {
  if (!plan.commit || !plan.new_branch) return null;
  const from = currentBranch ?? 'the detached HEAD';
  return `Ship makes the new branch ${plan.branch} from ${from}, commits ${committed(plan)} there and leaves your checkout on it.`;
}

// What the dialog says of the steps that were done or already done; a failed
// step's error is shown on its own.
export function afterShipping(plan: ShipPlan, outcome: ShipOutcome): string[] {
  const out: string[] = [];
  for (const s of outcome.steps) {
    if (s.name === 'commit' && s.state === 'done') {
      if (plan.amend) out.push(`Amended the last commit on ${plan.branch}.`);
      else if (plan.new_branch) out.push(`Committed ${committed(plan)} on the new branch ${plan.branch}; your checkout is now on it.`);
      else out.push(`Committed ${committed(plan)} on ${plan.branch}.`);
    } else if (s.name === 'commit' && s.state === 'skipped') {
      out.push(`The commit was already made on ${plan.branch}.`);
    } else if (s.name === 'push' && s.state === 'done') {
      out.push(`${plan.force_with_lease ? 'Force-pushed' : 'Pushed'} ${plan.branch} to origin.`);
    } else if (s.name === 'push' && s.state === 'skipped') {
      out.push(`${plan.branch} was already pushed to origin.`);
    }
  }
  return out;
}
