import { describe, expect, it } from 'vitest';
import { canChat } from './chatRule';

describe('canChat', () => {
  it('takes the listing word, else the model name', () => {
    const cases: [string, boolean | null, boolean][] = [
      ['qwen3:8b', null, true],
      ['Snowflake-Arctic-EMBED', null, false],
      ['p::text-embedding-3-small', null, false],
      ['embed::turbo-chat', null, true],
      ['qwen3-embed-chat', true, true],
      ['p::turbo-chat', false, false],
    ];
    for (const [id, output_text, chats] of cases) expect([id, canChat({ id, output_text })]).toEqual([id, chats]);
  });
});
