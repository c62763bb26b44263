import { useRoute } from '../router';
import { PhoneApp } from './PhoneApp';

export function PhoneRoot() {
  return <PhoneApp route={useRoute()} />;
}
