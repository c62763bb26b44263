import { defineConfig } from 'vitest/config';
import base from './vite.config';

// The build's first step: renders the desktop page's first render in jsdom,
// as the tests run, and writes its drawn copy (src/firstPage.build.tsx).
export default defineConfig({ ...base, test: { ...base.test, include: ['src/firstPage.build.tsx'] } });
