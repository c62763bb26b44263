// The terminal dock's model: decoding the shell's output and what a view
// needs of a terminal emulator, so tests can stand in for xterm.js.

// Standard Base64 (RFC 4648) to the exact bytes it carries.
export function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export interface TermEvent {
  type: string; // "data", or anything else: the end
  data?: string;
  code?: number;
}

export function exitLine(code: unknown): string {
  return `[exited ${String(code)}]`;
}

export interface Disposable {
  dispose(): void;
}

// The parts of an emulator the view uses. Output goes in as bytes: the
// emulator keeps a character split between two writes whole.
export interface TermLike {
  readonly cols: number;
  readonly rows: number;
  open(el: HTMLElement): void;
  // `done` runs once the emulator has taken the data in.
  write(data: Uint8Array | string, done?: () => void): void;
  onData(cb: (data: string) => void): Disposable;
  onResize(cb: (size: { cols: number; rows: number }) => void): Disposable;
  // Sizes the emulator to its element.
  fit(): void;
  focus(): void;
  dispose(): void;
}

export type MakeTerm = () => TermLike;
