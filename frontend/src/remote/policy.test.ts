import { describe, expect, it } from 'vitest';
import page from '../../index.html?raw';
import server from '../../../src/remote/server/web.cpp?raw';
import { PHONE_STYLE_ATTRIBUTE } from './policy';

async function sha256(text: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  return btoa(String.fromCharCode(...digest));
}

describe('the phone policy constant', () => {
  it('is the value whose hash the server appends', async () => {
    expect(server).toContain(`kFixedStyleSource =\n    "'sha256-${await sha256(PHONE_STYLE_ATTRIBUTE)}'"`);
  });

  it('leaves the page markup without style attributes of its own', () => {
    expect(page).not.toMatch(/ style="/);
  });
});
