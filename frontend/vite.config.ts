import { defineConfig } from 'vitest/config';
// @ts-expect-error: node's modules have no type declarations in this project.
import { readFileSync } from 'node:fs';
import type { Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { PHONE_PATHS } from './src/router';
import { FIRST_PAGE_FILE, withFirstPage } from './src/firstPage';

// The phone's pages have their own HTML, index.html with the phone's entry,
// served under each phone path's name ("/pair" finds pair.html: the asset
// lookup tries the name with ".html" before index.html), so that a phone
// loads only its own views.
const PHONE_HTML = decodeURIComponent(new URL('./phone.html', import.meta.url).pathname);
function phonePages(): Plugin {
  return {
    name: 'corvanthis-phone-pages',
    resolveId: (id) => (id === PHONE_HTML ? id : null),
    load(id) {
      if (id !== PHONE_HTML) return null;
      const html: string = readFileSync(new URL('./index.html', import.meta.url), 'utf8');
      if (!html.includes('/src/main.tsx')) throw new Error('index.html loads no /src/main.tsx');
      return html.replace('/src/main.tsx', '/src/remote/main.tsx');
    },
    generateBundle: {
      order: 'post',
      handler(_, bundle) {
        const page = bundle['phone.html'];
        if (!page || page.type !== 'asset') throw new Error('the build made no phone.html');
        delete bundle['phone.html'];
        for (const path of PHONE_PATHS) this.emitFile({ type: 'asset', fileName: `${path.slice(1)}.html`, source: page.source });
      },
    },
  };
}

// The desktop index.html carries its first render, drawn before the script
// runs, and its stylesheet; the build's first step made the render
// (first-page.config.ts). The phone's pages, made from the same index.html,
// carry neither.
function desktopFirstPage(): Plugin {
  return {
    name: 'corvanthis-first-page',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        if (ctx.path !== '/index.html') return html;
        let copy: string;
        try {
          copy = readFileSync(new URL(`./${FIRST_PAGE_FILE}`, import.meta.url), 'utf8');
        } catch {
          throw new Error(`${FIRST_PAGE_FILE} is missing: build with npm run build, which makes it first`);
        }
        return withFirstPage(html, copy, (file) => {
          const asset = ctx.bundle?.[file];
          if (!asset || asset.type !== 'asset') throw new Error(`the build made no ${file}`);
          return typeof asset.source === 'string' ? asset.source : new TextDecoder().decode(asset.source);
        });
      },
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [react(), phonePages(), desktopFirstPage()],
  build: {
    outDir: 'dist',
    // Hashed names only, served by the phone server as immutable.
    assetsDir: '_app/immutable',
    sourcemap: false,
    emptyOutDir: true,
    rollupOptions: { input: { index: 'index.html', phone: PHONE_HTML } },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
