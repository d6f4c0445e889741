// The user presets of the running interface: the list in memory is the truth; every change is
// written whole, and a failed write is reported, not undone.
import type { Notices, Translate } from './notices.svelte';
import { deletePreset, loadPresets, savePreset, storePresets, type UserPreset } from './presets';
import type { Store } from './storage';
import type { ParamMap } from './types';

export class PresetStore {
  list = $state.raw<UserPreset[]>([]);

  constructor(
    private readonly store: Store | null,
    private readonly notices: Notices,
    private readonly t: Translate,
  ) {
    this.list = loadPresets(store);
  }

  /**
   * Saves the map under the name for the filter, replacing its preset of the same name, and gives
   * the saved preset; none without a filter or room.
   */
  save(filterId: string | null, name: string, params: ParamMap): UserPreset | null {
    if (filterId === null) return null;
    const saved = savePreset(this.list, filterId, name, params);
    if (!saved) {
      this.notices.error = this.t('presetsFull');
      return null;
    }
    this.#changed(saved.list, this.t(saved.replaced ? 'presetReplaced' : 'presetSaved', { name: saved.preset.name }));
    return saved.preset;
  }

  remove(preset: UserPreset) {
    this.#changed(deletePreset(this.list, preset.id), this.t('presetDeleted', { name: preset.name }));
  }

  #changed(list: UserPreset[], info: string) {
    this.list = list;
    const written = storePresets(this.store, list);
    this.notices.showNotice(info);
    if (!written) this.notices.error = this.t('presetStoreFailed');
  }
}
