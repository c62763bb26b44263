import { mount } from '../mount';
import { PhoneRoot } from './PhoneRoot';

// The phone's pages: only their own views load.
mount(<PhoneRoot />);
