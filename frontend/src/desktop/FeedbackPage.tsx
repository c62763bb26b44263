// Feedback: the diagnostics of the program with the user's subject and
// message, copied, mailed (the report saved as a file) or saved elsewhere.
import { useState } from 'react';
import { invoke } from '../bridge/bridge';
import { useRoute } from '../router';
import { notedPage } from './previousPage';
import { ErrorText, useLoad } from '../ui/common';

export function reportText(subject: string, message: string, diagnostics: string): string {
  return `Subject: ${subject}\n\n${message}\n\n${diagnostics}\n`;
}

export function FeedbackPage() {
  const route = useRoute();
  const page = notedPage();
  const isCrash = route.query.get('crash') === '1';
  const diagnostics = useLoad(() => invoke<string>('feedback_diagnostics', { page: page ?? null }));
  const crash = useLoad(() => (isCrash ? invoke<{ text: string } | null>('crash_pending') : Promise.resolve(null)));
  const [subject, setSubject] = useState(isCrash ? 'Crash report' : '');
  const [message, setMessage] = useState('');
  const [saved, setSaved] = useState<string | null>(null);
  const [note, setNote] = useState('');
  const [error, setError] = useState<unknown>(null);
  const report = reportText(subject, message, [crash.value?.text, diagnostics.value].filter(Boolean).join('\n\n'));
  return (
    <div className="page">
      <h1>Feedback</h1>
      <label>
        Subject <input value={subject} onChange={(e) => setSubject(e.target.value)} />
      </label>
      <label>
        Message <textarea value={message} onChange={(e) => setMessage(e.target.value)} />
      </label>
      <details data-testid="feedback-report">
        <summary>Report sent with your message</summary>
        <pre data-testid="feedback-text" className="report">
          {report}
        </pre>
      </details>
      <button
        onClick={async () => {
          await navigator.clipboard?.writeText(report);
          setNote('Copied.');
        }}
      >
        Copy report
      </button>{' '}
      <button
        onClick={async () => {
          try {
            const r = await invoke<{ path: string }>('feedback_mail', { subject, message, report, isCrash });
            setSaved(r.path);
          } catch (e) {
            setError(e);
          }
        }}
      >
        Mail
      </button>{' '}
      <button
        onClick={async () => {
          try {
            const path = await invoke<string | null>('platform_save_text', { suggestedName: 'Corvanthis-report.txt', text: report });
            if (path) setNote(`Saved ${path}.`);
          } catch (e) {
            setError(e);
          }
        }}
      >
        Save as…
      </button>
      {saved && (
        <p>
          Saved as {saved}{' '}
          <button onClick={() => void invoke('platform_reveal', { path: saved }).catch(setError)}>Show in folder</button>
        </p>
      )}
      {note && <p className="muted">{note}</p>}
      <ErrorText error={diagnostics.error ?? error} />
    </div>
  );
}
