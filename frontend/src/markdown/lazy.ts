import { lazyPage } from '../lazyPage';

// The renderer and its sanitiser for views that load before the first paint,
// which never shows a rendered text: their chunk loads on first use or when
// the window is idle. A view that shows rendered text at once awaits
// `loadMarkdown` first, so that it does not suspend.
export const Markdown = lazyPage(() => import('./Markdown'), 'Markdown');
export const StreamingReply = lazyPage(() => import('./Markdown'), 'StreamingReply');
export const loadMarkdown = (): Promise<void> => Markdown.preload().catch(() => {});
