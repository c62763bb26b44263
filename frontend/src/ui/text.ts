// Character cuts that never split a character: counts are code points, so a
// cut never leaves half of a surrogate pair (which no save would accept).

// The first `n` characters of `text`.
export function firstChars(text: string, n: number): string {
  if (text.length <= n) return text;
  let at = 0;
  for (let count = 0; at < text.length && count < n; count++) at += text.codePointAt(at)! > 0xffff ? 2 : 1;
  return text.slice(0, at);
}

// The last `n` characters of `text`.
export function lastChars(text: string, n: number): string {
  if (text.length <= n) return text;
  let at = text.length;
  for (let count = 0; at > 0 && count < n; count++) {
    const low = text.charCodeAt(at - 1);
    const pair = low >= 0xdc00 && low <= 0xdfff && at >= 2 && (text.charCodeAt(at - 2) & 0xfc00) === 0xd800;
    at -= pair ? 2 : 1;
  }
  return text.slice(at);
}

// `text` when it has at most `n` characters, else its first `n - 1` and "…".
export function cutChars(text: string, n: number): string {
  if (firstChars(text, n) === text) return text;
  return `${firstChars(text, n - 1)}…`;
}

// Made on first use: the first formatter of the page loads the engine's
// locale data, which the first frame does not need.
let numberFormat: Intl.NumberFormat | undefined;

// "1,234": a count with thousands grouped, one formatter for every call.
export function numberText(n: number): string {
  return (numberFormat ??= new Intl.NumberFormat('en-US')).format(n);
}

// "1 model", "1,234 models": every count in a text goes through here, never a
// "(s)". `plural` is for nouns that do not just take an "s".
export function countText(n: number, noun: string, plural = `${noun}s`): string {
  return `${numberText(n)} ${n === 1 ? noun : plural}`;
}
