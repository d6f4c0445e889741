// The chain editor: the chain with its active step, edits through commits, undo and redo.
import {
  UndoHistory,
  activeAfterMove,
  activeAfterRemove,
  defaultParams,
  moveStep,
  normalizeParams,
  sameChain,
  sameParams,
  setStep,
  snapshot,
  type Snapshot,
} from './chain';
import type { FilterSchema, ParamMap, Step, Tier } from './types';

export interface EditorHooks {
  schemaOf: (id: string) => FilterSchema | undefined;
  hasPhoto: () => boolean;
  setDirty: (dirty: boolean) => void;
  /** Clears the hover preview and its pending render. */
  clearHover: () => void;
  render: (tier: Tier) => void;
}

export interface PresetValues {
  filter: string;
  values: ParamMap;
  /** A user preset's id: the step remembers it as chosen. */
  id?: string;
}

export class ChainEditor {
  chain = $state.raw<Step[]>([]);
  active = $state(0);
  canUndo = $state(false);
  canRedo = $state(false);
  readonly history = new UndoHistory();
  #baseline: Snapshot | null = null;

  constructor(private readonly hooks: EditorHooks) {}

  /** The chain restored at start; no history entry. */
  load(chain: Step[], active: number) {
    this.chain = chain;
    this.active = chain.length === 0 ? 0 : Math.min(Math.max(active, 0), chain.length - 1);
  }

  /** A new photo or a failed open: the history starts over. */
  resetHistory() {
    this.history.clear();
    this.#baseline = null;
    this.#refresh();
  }

  #refresh() {
    this.canUndo = this.history.canUndo;
    this.canRedo = this.history.canRedo;
  }

  // Without a photo nothing can be saved, so a change of the chain is no edit to undo.
  #record(before: Snapshot) {
    if (this.hooks.hasPhoto() && !sameChain(before, this.#now())) this.history.record(before);
  }

  #now(): Snapshot {
    return snapshot(this.chain, this.active);
  }

  commit(next: Step[], wantActive: number) {
    this.hooks.clearHover();
    const before = this.#now();
    this.chain = next;
    this.active = Math.min(Math.max(wantActive, 0), next.length);
    this.hooks.setDirty(this.hooks.hasPhoto() && next.length > 0);
    this.#record(before);
    this.#refresh();
    this.hooks.render('fit');
  }

  onFilter(id: string | null) {
    const schema = id === null ? undefined : this.hooks.schemaOf(id);
    if (schema) {
      this.commit(setStep(this.chain, this.active, { filter: schema.id, params: defaultParams(schema) }), this.active);
    } else if (id === null && this.active < this.chain.length) {
      this.commit(setStep(this.chain, this.active, null), activeAfterRemove(this.chain.length - 1, this.active, this.active));
    } else if (id === null) {
      // Cancelling the add: back to the last step, nothing to undo.
      this.hooks.clearHover();
      this.active = Math.max(0, this.chain.length - 1);
      this.hooks.render('fit');
    }
  }

  onPreset(preset: PresetValues) {
    const schema = this.hooks.schemaOf(preset.filter);
    if (!schema) return;
    const step: Step = { filter: schema.id, params: normalizeParams(preset.values, schema) };
    if (preset.id !== undefined) step.preset = preset.id;
    this.commit(setStep(this.chain, this.active, step), this.active);
  }

  /** The active step's values were saved as this preset: it names them from now on. No edit. */
  notePreset(id: string) {
    const step = this.chain[this.active];
    if (step) this.chain = setStep(this.chain, this.active, { ...step, preset: id });
  }

  /** A new parameter map of the active step; a drag makes one history entry, taken before its first value. */
  onParams(map: ParamMap, dragging: boolean) {
    if (this.active >= this.chain.length) return;
    const before = this.#baseline ?? this.#now();
    this.#baseline = dragging ? before : null;
    const was = this.chain[this.active];
    const step: Step = { filter: was.filter, params: map };
    // A chosen preset stays chosen while the values stay its own.
    if (was.preset !== undefined && sameParams(was.params, map)) step.preset = was.preset;
    this.chain = setStep(this.chain, this.active, step);
    this.hooks.setDirty(this.hooks.hasPhoto());
    if (!dragging) {
      this.#record(before);
      this.#refresh();
    }
    this.hooks.render(dragging ? 'draft' : 'fit');
  }

  onStepSelect(index: number) {
    this.hooks.clearHover();
    this.active = Math.min(Math.max(index, 0), this.chain.length);
  }

  onStepRemove(index: number) {
    if (!(Number.isInteger(index) && index >= 0 && index < this.chain.length)) return;
    this.commit(setStep(this.chain, index, null), activeAfterRemove(this.chain.length - 1, this.active, index));
  }

  onStepMove(from: number, to: number) {
    this.commit(moveStep(this.chain, from, to), activeAfterMove(this.active, from, to));
  }

  undo() {
    const s = this.history.undo(this.#now());
    if (s) this.#restore(s);
  }

  redo() {
    const s = this.history.redo(this.#now());
    if (s) this.#restore(s);
  }

  #restore(s: Snapshot) {
    this.hooks.clearHover();
    this.#baseline = null;
    this.chain = s.chain;
    this.active = Math.min(s.active, s.chain.length);
    this.hooks.setDirty(this.hooks.hasPhoto() && this.chain.length > 0);
    this.#refresh();
    this.hooks.render('fit');
  }
}
