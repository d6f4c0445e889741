// Full-resolution regions of one viewer pane: when they are asked for, which part of the photo at
// what size, and which answers are still wanted once they arrive.
import { JobRunner } from './jobs';
import type { PreviewFrame, Rect, Which } from './types';
import { covers, needsRegion, regionOutputSize, visibleRect, type Geometry, type ViewTransform } from './viewer';

/** A region render on screen: the frame and the source rect it covers. */
export interface RegionOverlay {
  frame: PreviewFrame;
  rect: Rect;
}

export type RegionRender = (rect: Rect, outW: number, outH: number, which: Which) => Promise<PreviewFrame | null>;

/** The pane as it stands when the scheduler looks. */
export interface RegionInputs {
  view: ViewTransform;
  geom: Geometry;
  previewW: number;
  peek: boolean;
  /** Whether the source layer is on screen (peek, wipe or a faded result). */
  sourceShown: boolean;
  render: RegionRender | undefined;
}

/** The wait after the last trigger, so wheel zooming, panning and slider drags send one region. */
export const REGION_DELAY = 120;

export class RegionScheduler {
  result = $state.raw<RegionOverlay | null>(null);
  source = $state.raw<RegionOverlay | null>(null);
  /**
   * Looks finished with their answers in, and whether one is due or under way: the browser tests
   * read them to know that the pane has asked for all it will.
   */
  looks = $state(0);
  busy = $state(false);
  #running = 0;
  // Every invalidation moves the counter on; an answer whose request number is behind it is dropped.
  #counter = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #seen: Record<Which, number | null | undefined> = { result: undefined, source: undefined };
  readonly #jobs: Record<Which, JobRunner<PreviewFrame | null>> = { result: new JobRunner(), source: new JobRunner() };

  constructor(
    private readonly inputs: () => RegionInputs,
    private readonly delay = REGION_DELAY,
  ) {}

  /** Restarts the wait; the request goes out when nothing has moved for the delay. */
  schedule() {
    if (this.#timer) clearTimeout(this.#timer);
    this.busy = true;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#running++;
      void this.request().finally(() => {
        this.#running--;
        this.looks++;
        this.busy = this.#timer !== null || this.#running > 0;
      });
    }, this.delay);
  }

  /** A layer's preview picture, by version; a new one drops that layer's region at once. */
  picture(which: Which, version: number | null) {
    const seen = this.#seen[which];
    this.#seen[which] = version;
    if (seen === undefined || seen === version) return;
    this.#counter++;
    this[which] = null;
    this.schedule();
  }

  /** The view moved: regions that no longer cover what is visible go at once. */
  viewChanged() {
    const { view, geom, previewW } = this.inputs();
    if (!needsRegion(previewW, view, geom)) {
      this.result = null;
      this.source = null;
    } else {
      const visible = visibleRect(view, geom, 0);
      if (this.result && !covers(this.result.rect, visible)) this.result = null;
      if (this.source && !covers(this.source.rect, visible)) this.source = null;
    }
    this.schedule();
  }

  /** Asks for the regions the pane lacks; both answers are shown together or not at all. */
  async request() {
    const { view, geom, previewW, peek, sourceShown, render } = this.inputs();
    if (!needsRegion(previewW, view, geom)) {
      this.result = null;
      this.source = null;
      return;
    }
    const rect = visibleRect(view, geom, 0.15);
    if (!rect) return;
    const visible = visibleRect(view, geom, 0);
    const size = regionOutputSize(rect, view, geom);
    const n = ++this.#counter;
    if (!render) return;
    const askResult = !peek && !covers(this.result?.rect, visible);
    const askSource = sourceShown && !covers(this.source?.rect, visible);
    if (!askResult && !askSource) return;
    const ask = (which: Which, wanted: boolean) =>
      wanted ? this.#jobs[which].run(() => render(rect, size.w, size.h, which)) : Promise.resolve(null);
    let answers: [PreviewFrame | null, PreviewFrame | null];
    try {
      answers = await Promise.all([ask('result', askResult), ask('source', askSource)]);
    } catch {
      return;
    }
    if (n !== this.#counter) return;
    if (answers[0]) this.result = { frame: answers[0], rect };
    if (answers[1]) this.source = { frame: answers[1], rect };
  }

  dispose() {
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
  }
}
