import type { RemoteModel } from '../types';

// A row of `list_all_models` for tests: "provider::model" is a cloud model
// of the provider `providerName`, anything else a local one.
export function modelRow(id: string, extra: Partial<RemoteModel> = {}, providerName = 'Fake Cloud'): RemoteModel {
  const cloud = id.includes('::');
  return {
    id,
    label: cloud ? id.split('::')[1] : id,
    source: cloud ? 'cloud' : 'local',
    provider_id: cloud ? id.split('::')[0] : null,
    provider_name: cloud ? providerName : null,
    tools_hint: null,
    context_length: null,
    price_in: null,
    price_out: null,
    price_free: null,
    output_text: null,
    ...extra,
  };
}
