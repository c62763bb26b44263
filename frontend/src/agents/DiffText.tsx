// A unified diff (or any preview) as text, its added and removed lines coloured.
export function DiffText({ text }: { text: string }) {
  return (
    <pre className="diff">
      {text.split('\n').map((line, i) => {
        const kind =
          line.startsWith('+') && !line.startsWith('+++') ? 'add' : line.startsWith('-') && !line.startsWith('---') ? 'del' : 'ctx';
        return (
          <span key={i} className={`diff-line diff-${kind}`}>
            {line}
          </span>
        );
      })}
    </pre>
  );
}
