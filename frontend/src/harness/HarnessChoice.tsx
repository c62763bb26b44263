import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../bridge/bridge';
import { Badge } from '../ui/common';
import {
  ACCESS_LEVELS,
  accessLabel,
  choiceRules,
  fitChoice,
  isExternal,
  signInWord,
  type HarnessId,
  type HarnessInfo,
  type SignIn,
  type SignInState,
  type StartChoice,
} from './harness';
import './harness.css';

export const NOT_INSTALLED = 'not installed';

// The sign-in state of one harness, asked once per choice and on "Check again".
export function useSignIn(harness: HarnessId | null) {
  const [state, setState] = useState<SignInState | null>(null);
  const seq = useRef(0);
  const check = useCallback(() => {
    if (!harness || !isExternal(harness)) {
      seq.current++;
      setState(null);
      return;
    }
    const n = ++seq.current;
    setState({ kind: 'checking' });
    invoke<SignIn>('agent_check_signin', { harness }).then(
      (answer) => n === seq.current && setState({ kind: 'answer', answer }),
      (e) => n === seq.current && setState({ kind: 'failed', error: errorText(e) }),
    );
  }, [harness]);
  useEffect(() => {
    check();
    return () => {
      seq.current++;
    };
  }, [check]);
  return { state, check };
}

export function SignInStatus({ state, onCheck }: { state: SignInState | null; onCheck: () => void }) {
  if (!state) return null;
  return (
    <div className="harness-signin row wrap" data-testid="signin" aria-live="polite">
      {state.kind === 'checking' ? (
        <>
          <span className="spinner" aria-hidden="true" />
          <span data-testid="signin-checking">Checking sign-in…</span>
        </>
      ) : state.kind === 'failed' ? (
        <span className="error" role="alert" data-testid="signin-detail">
          {state.error}
        </span>
      ) : (
        <>
          <Badge kind={state.answer.signed_in === true ? 'ok' : state.answer.signed_in === false ? 'error' : 'warn'}>
            {signInWord(state.answer)}
          </Badge>
          <span className="plain" data-testid="signin-detail">
            {state.answer.detail}
          </span>
        </>
      )}
      {state.kind !== 'checking' ? (
        <button type="button" className="small" onClick={onCheck}>
          Check again
        </button>
      ) : null}
    </div>
  );
}

// The harness list of agent_harnesses: programs that are missing cannot be chosen.
export function HarnessPicker(props: { value: HarnessId; onChange: (h: HarnessId) => void }) {
  const [rows, setRows] = useState<HarnessInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    invoke<HarnessInfo[]>('agent_harnesses').then(setRows, (e) => setError(errorText(e)));
  }, []);
  if (error) return <p className="error">{error}</p>;
  if (!rows) return <p className="muted small">Looking for agent programs…</p>;
  return (
    <fieldset className="harness-list" data-testid="harnesses">
      <legend>Agent</legend>
      {rows.map((h) => (
        <label
          key={h.harness}
          className={h.installed ? 'check harness' : 'check harness missing'}
          title={h.path ?? (h.installed ? 'Built in' : `${h.name} was not found on this computer.`)}
          data-testid="harness"
          data-harness={h.harness}
        >
          <input
            type="radio"
            name="harness"
            value={h.harness}
            checked={props.value === h.harness}
            disabled={!h.installed}
            onChange={() => props.onChange(h.harness)}
          />
          {h.name}
          {h.installed ? null : <span className="muted small">{NOT_INSTALLED}</span>}
        </label>
      ))}
    </fieldset>
  );
}

// Harness, sign-in, access and web of a run's start form. A choice the core
// would refuse cannot be made; each disabled part says why in the core's words.
export function HarnessChoice(props: { choice: StartChoice; onChange: (c: StartChoice) => void }) {
  const c = props.choice;
  const { state, check } = useSignIn(c.harness);
  const rules = choiceRules(c.harness, c.model);
  const modelReason = c.model.trim() !== '' ? rules.model ?? (c.model.includes('::') ? rules.cloudModel : null) : null;
  return (
    <div className="harness-choice" data-testid="harness-choice">
      <HarnessPicker value={c.harness} onChange={(harness) => props.onChange(fitChoice({ ...c, harness }))} />
      {isExternal(c.harness) ? <SignInStatus state={state} onCheck={check} /> : null}
      <fieldset className="harness-access">
        <legend>Access</legend>
        {ACCESS_LEVELS.map((value) => {
          const label = accessLabel(value, c.harness);
          const reason = value === 'ask' ? rules.ask : null;
          return (
            <label key={value} className="check" title={reason ?? undefined} data-access={value}>
              <input
                type="radio"
                name="access"
                value={value}
                checked={c.access === value}
                disabled={reason !== null}
                onChange={() => props.onChange({ ...c, access: value })}
              />
              {label}
            </label>
          );
        })}
        {rules.ask ? (
          <span className="muted small" data-testid="ask-reason">
            {rules.ask}
          </span>
        ) : null}
      </fieldset>
      <label className="check" title={rules.web ?? undefined}>
        <input
          type="checkbox"
          checked={c.web && rules.web === null}
          disabled={rules.web !== null}
          onChange={(e) => props.onChange({ ...c, web: e.target.checked })}
        />
        Web access
      </label>
      {rules.web ? (
        <span className="muted small" data-testid="web-reason">
          {rules.web}
        </span>
      ) : null}
      {modelReason || rules.model ? (
        <p className={modelReason ? 'warn small' : 'muted small'} data-testid="model-reason">
          {modelReason ?? rules.model}
        </p>
      ) : null}
    </div>
  );
}
