// The hover preview: while a picker or preset entry is highlighted, renders show it in place of
// the active step (draft at once, fit after a short rest) without touching the chain.
import { defaultParams, normalizeParams, setStep } from './chain';
import type { FilterSchema, ParamMap, Step, Tier } from './types';

export type HoverOverride = { remove: true } | { remove: false; step: Step };

export const HOVER_FIT_DELAY = 250;

export class HoverPreview {
  override: HoverOverride | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly schemaOf: (id: string) => FilterSchema | undefined,
    private readonly hasPhoto: () => boolean,
    private readonly render: (tier: Tier) => void,
  ) {}

  /** No id at all ends the hover; null or an unknown id previews the chain without the active step. */
  preview(id?: string | null, values?: ParamMap) {
    this.#cancelTimer();
    if (id === undefined) {
      this.override = null;
      if (this.hasPhoto()) this.render('fit');
      return;
    }
    const schema = id === null ? undefined : this.schemaOf(id);
    this.override = schema
      ? { remove: false, step: { filter: schema.id, params: values ? normalizeParams(values, schema) : defaultParams(schema) } }
      : { remove: true };
    if (this.hasPhoto()) {
      this.render('draft');
      this.#timer = setTimeout(() => {
        this.#timer = null;
        this.render('fit');
      }, HOVER_FIT_DELAY);
    }
  }

  /** Drops the override and its pending render (every commit, restore and selection). */
  clear() {
    this.override = null;
    this.#cancelTimer();
  }

  /** The steps a render sends. */
  steps(chain: Step[], active: number): Step[] {
    const o = this.override;
    if (!o) return chain;
    return setStep(chain, active, o.remove ? null : o.step);
  }

  #cancelTimer() {
    if (this.#timer) {
      clearTimeout(this.#timer);
      this.#timer = null;
    }
  }
}
