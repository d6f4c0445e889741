// Shared by the unit tests only.
import type { FilterSchema } from './types';

/** A filter with a single slider, `amount`: 0 to 100, 10 by default. */
export const oneSliderSchema = (id: string): FilterSchema => ({
  id,
  version: 1,
  name: id,
  hint: id,
  groups: [{ id: 'g', label: 'g', params: [{ id: 'amount', label: 'a', kind: 'slider', min: 0, max: 100, step: 1, default: 10 }] }],
  presets: [],
});
