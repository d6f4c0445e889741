// The document workflow: the open photo and its pictures, opening behind the unsaved-changes
// question, saving, the scheduling of the preview renders, and its share of the stored
// preferences (the chain and the save settings), read at start and given back for writing. The
// root component lays it out and wires the window's events to it.
import { tick } from 'svelte';
import { SvelteSet } from 'svelte/reactivity';
import { defaultParams } from './chain';
import { NAME_NOT_TEXT, UnsavedMark, failureText, megabytes, suggestedName } from './document';
import { ChainEditor } from './editor.svelte';
import { HoverPreview } from './hover';
import { JobRunner } from './jobs';
import type { Notices, Translate } from './notices.svelte';
import { fileNameOf, folderOf, hasPhotoExtension } from './paths';
import { chainRecord, overlayValues, restoreChain, type Prefs } from './prefs';
import { previewEdgeFor, previewWidth, shouldSendEdge, toggledMarks, type MarksToggle } from './preview';
import type { Backend, FilterSchema, Histogram, OpenedPhoto, PreviewFrame, Rect, Step, Tier, Which } from './types';

export type Answer = 'save' | 'drop' | 'cancel';

/** How a save ended: its file written, nothing written (cancelled, or a comparison frame), failed. */
export type SaveEnd = 'written' | 'nothing' | 'failed';

/** How a wish waiting for a save goes on once the save is over (`DocumentWorkflow.#waiting`). */
export type GoesOn = 'ifWritten' | 'guard' | 'run';

/** Where a running save is: waiting for a photo still opening, its dialog and question, its file written. */
export type SavePhase = 'opening' | 'dialog' | 'writing';

/**
 * What a wish that waited for a save does once the save is over, given how the save ended and
 * whether the document changed since the wish was granted: it runs, it is guarded again (asked
 * about what is unsaved then), or it is dropped. A failed save drops every wish: the photo it was
 * for stays on screen with the error, to be saved again or left by the user's own choice.
 */
export function afterSave(then: GoesOn, end: SaveEnd, changed: boolean): 'run' | 'guard' | 'drop' {
  if (end === 'failed') return 'drop';
  if (then === 'ifWritten') return end === 'written' ? 'guard' : 'drop';
  return then === 'run' && !changed ? 'run' : 'guard';
}

/** What a save writes: the photo and the chain as they stood when it was confirmed. */
interface Confirmed {
  photo: OpenedPhoto;
  chain: Step[];
  /** The document's changes then: later ones keep it unsaved. */
  stamp: number;
}

export interface ReplaceQuestion {
  name: string;
  answer: (replace: boolean) => void;
}

export interface WorkflowHooks {
  t: Translate;
  notices: Notices;
  /** The shown pane's size in layout pixels; none while no pane is shown. */
  paneSize: () => { w: number; h: number } | null;
  pixelRatio: () => number | undefined;
  /** A photo has been opened: the recent list and the view follow. */
  opened: (photo: OpenedPhoto) => void;
  /**
   * A save or an open begins: notes the focused control. The function it gives runs once it is
   * over and the page shows its outcome, since the system's dialog, a disabled button or a control
   * that the new photo takes away (the drop zone, the history) take the focus.
   */
  holdFocus: () => () => void;
}

export class DocumentWorkflow {
  backend = $state.raw<Backend | null>(null);
  schemas = $state.raw<FilterSchema[]>([]);
  photo = $state.raw<OpenedPhoto | null>(null);
  source = $state.raw<PreviewFrame | null>(null);
  result = $state.raw<PreviewFrame | null>(null);
  hist = $state.raw<Histogram | null>(null);
  over = $state(false);
  under = $state(false);
  dirty = $state(false);
  /** A save runs, from its dialog to its end. */
  saving = $state(false);
  /** The file of a save is being written: its dialog and question have been answered. */
  writing = $state(false);
  /** Opens sent and not yet answered; a save waits for them, since it is for the photo they bring. */
  #opens = new SvelteSet<Promise<void>>();
  busy = $state(false);
  previewEdge = $state(0);
  quality = $state(0);
  exportEdge = $state<number | null>(null);
  saveDir = $state<string | null>(null);
  ask = $state.raw<((a: Answer) => void) | null>(null);
  replaceAsk = $state.raw<ReplaceQuestion | null>(null);
  /** The catalogue could not be fetched; the stored chain is kept as it was. */
  catalogueFailed = false;
  /** The stored chain has been restored: from here on the preferences may be written. */
  started = $state(false);
  #stored: Pick<Prefs, 'chain' | 'filter' | 'params' | 'active'> | null = null;

  readonly editor: ChainEditor;
  readonly hover: HoverPreview;
  readonly #unsaved = new UnsavedMark((d) => (this.dirty = d));
  readonly #runner = new JobRunner<PreviewFrame>();
  /**
   * The newest wish waiting for the running save to end, since a confirmed save is never dropped
   * or made to write another photo: `ifWritten`, it answered "save" and goes on only if its save
   * wrote the file; `guard`, it came while the save ran and is guarded again then; `run`, it was
   * granted (nothing unsaved, or "Don't save") and runs unless the document changed since `stamp`.
   */
  #waiting: { action: () => void; then: GoesOn; stamp: number } | null = null;

  constructor(
    private readonly hooks: WorkflowHooks,
    saved: Pick<Prefs, 'quality' | 'exportEdge' | 'saveDir'>,
  ) {
    this.quality = saved.quality;
    this.exportEdge = saved.exportEdge;
    this.saveDir = saved.saveDir;
    const schemaOf = (id: string) => this.schemaOf(id);
    const hasPhoto = () => this.photo !== null;
    const render = (tier: Tier) => void this.renderResult(tier);
    this.hover = new HoverPreview(schemaOf, hasPhoto, render);
    this.editor = new ChainEditor({
      schemaOf,
      hasPhoto,
      setDirty: (d) => this.#unsaved.change(d),
      clearHover: () => this.hover.clear(),
      render,
    });
  }

  schemaOf(id: string): FilterSchema | undefined {
    return this.schemas.find((s) => s.id === id);
  }

  /** The clip marks byte: 1 paints clipped highlights, 2 clipped shadows. */
  get marks(): number {
    return (this.over ? 1 : 0) + (this.under ? 2 : 0);
  }

  get previewW(): number {
    return this.photo ? previewWidth(this.photo.width, this.photo.height, this.previewEdge) : 0;
  }

  /** A question waits for its answer; no shortcut may start another action meanwhile. */
  get questionOpen(): boolean {
    return this.ask !== null || this.replaceAsk !== null;
  }

  /** The window was asked to close while a save runs: it closes once the save is over. */
  closing = $state(false);

  get savePhase(): SavePhase | null {
    if (!this.saving) return null;
    if (this.writing) return 'writing';
    return this.#opens.size > 0 ? 'opening' : 'dialog';
  }

  /**
   * No photo is opened now: a save waits for a photo opening, or its dialog or question is up (the
   * window takes no drop, as it takes no click), or the window closes once its save is over.
   */
  get opensRefused(): boolean {
    const phase = this.savePhase;
    return phase === 'opening' || phase === 'dialog' || this.closing;
  }

  /** The share of the stored preferences that this document owns, as it now stands. */
  get prefs(): Pick<Prefs, 'chain' | 'filter' | 'params' | 'active' | 'quality' | 'exportEdge' | 'saveDir'> {
    const record = chainRecord(this.editor.chain, (id) => this.schemaOf(id)?.version);
    const kept = this.catalogueFailed ? this.#stored : null;
    return {
      ...(kept ? { chain: kept.chain, filter: kept.filter, params: kept.params } : record),
      active: kept ? kept.active : this.editor.active,
      quality: this.quality,
      exportEdge: this.exportEdge,
      saveDir: this.saveDir,
    };
  }

  /** The start once the adapter exists: the catalogue, then the stored chain restored. */
  async start(be: Backend, stored: Prefs) {
    this.backend = be;
    this.#stored = stored;
    try {
      this.schemas = await be.schema();
    } catch (e) {
      this.catalogueFailed = true;
      this.hooks.notices.showError(this.hooks.t('errRender'), e);
    }
    const versionOf = (id: string) => this.schemaOf(id)?.version;
    const restored = restoreChain(stored, versionOf).flatMap((r) => {
      const schema = this.schemaOf(r.filter);
      return schema ? [{ filter: r.filter, params: overlayValues(defaultParams(schema), r.values) }] : [];
    });
    this.editor.load(restored, stored.active);
    this.started = true;
  }

  /** Asked by the adapter when a completed name exists; resolves true to replace the file. */
  confirmReplace = (path: string): Promise<boolean> =>
    // The open photo's own file is never replaced: no question, the save goes on to its refusal.
    this.photo?.path === path
      ? Promise.resolve(true)
      : new Promise<boolean>((resolve) => {
          this.replaceAsk = {
            name: fileNameOf(path),
            answer: (replace) => {
              this.replaceAsk = null;
              resolve(replace);
            },
          };
        });

  // Render scheduling.

  async renderResult(tier: Tier) {
    const be = this.backend;
    if (!be || !this.photo) return;
    this.busy = true;
    const steps = this.hover.steps(this.editor.chain, this.editor.active);
    const m = this.marks;
    try {
      const frame = await this.#runner.run(() => be.renderBase(steps, 'result', tier, m));
      if (frame) {
        this.result = frame;
        if (frame.hist) this.hist = frame.hist;
      }
    } catch (e) {
      this.hooks.notices.showError(this.hooks.t('errRender'), e);
    }
    this.busy = this.#runner.busy;
  }

  async syncPreviewSize() {
    const be = this.backend;
    const box = this.hooks.paneSize();
    if (!be || !this.photo || !box) return;
    const edge = previewEdgeFor(box.w, box.h, this.hooks.pixelRatio());
    if (!shouldSendEdge(edge, this.previewEdge)) return;
    this.previewEdge = edge;
    try {
      await be.setPreviewSize(edge);
      this.source = await be.renderBase(this.editor.chain, 'source', 'fit', 0);
    } catch (e) {
      this.hooks.notices.showError(this.hooks.t('errRender'), e);
      return;
    }
    await this.renderResult('fit');
  }

  toggleMarks(which: MarksToggle) {
    [this.over, this.under] = toggledMarks(this.over, this.under, which);
    void this.renderResult('fit');
  }

  /** The viewers' hook for full-resolution regions; source regions never carry marks. */
  renderRegion = (rect: Rect, outW: number, outH: number, which: Which): Promise<PreviewFrame | null> => {
    if (!this.backend) return Promise.resolve(null);
    return this.backend.renderRegion(rect, outW, outH, which, which === 'result' ? this.marks : 0);
  };

  // Opening.

  /**
   * Runs the action on a clean document, else after the unsaved-changes question. While a save
   * runs, a granted action waits for it to end: an open sent beside the save could reach the
   * engine first, and the save would write the new photo's picture.
   */
  guardUnsaved(action: () => void) {
    // A newer wish replaces an action still waiting for a save: only the newest goes on.
    this.#waiting = null;
    if (!this.dirty) {
      // A question still shown for an older wish is stale: answered, it would open an older photo
      // over this one, or save and drop what this one leaves unsaved.
      this.ask = null;
      this.#grant(action);
      return;
    }
    const ask = (answer: Answer) => {
      // Each question is answered once; one replaced by a newer question is not answered.
      if (this.ask !== ask) return;
      this.ask = null;
      if (answer === 'drop') this.#grant(action);
      // The save the question came up during ended written before the answer: nothing is left to
      // save, and a second save dialog would only put the action at risk.
      else if (answer === 'save' && !this.saving && !this.dirty) action();
      else if (answer === 'save') {
        // The question came up while a save was running: that save is the one answered, and the
        // action is guarded again once it ends, so it runs if that save left nothing unsaved.
        const again = this.saving;
        // A save marks itself running before its first wait; a refused one leaves nothing waiting.
        if (!again) void this.save();
        if (this.saving) this.#wait(action, again ? 'guard' : 'ifWritten');
      }
    };
    this.ask = ask;
  }

  /** The close request: a save under way is finished first, and only then is anything asked. */
  requestClose(destroy: () => void) {
    if (this.closing) return;
    if (!this.saving) {
      this.guardUnsaved(destroy);
      return;
    }
    this.ask = null;
    this.#wait(destroy, 'guard', true);
  }

  #grant(action: () => void) {
    if (this.saving) this.#wait(action, 'run');
    else action();
  }

  #wait(action: () => void, then: GoesOn, close = false) {
    this.#waiting = { action, then, stamp: this.#unsaved.stamp };
    this.closing = close;
  }

  openFromDialog() {
    const be = this.backend;
    if (!be || this.opensRefused) return;
    this.guardUnsaved(() => this.#runOpen(() => be.pickAndOpen()));
  }

  openPath(path: string, name: string) {
    const be = this.backend;
    if (!be || this.opensRefused) return;
    if (!hasPhotoExtension(name)) {
      this.hooks.notices.error = this.hooks.t('notImage', { name: fileNameOf(name) });
      return;
    }
    this.guardUnsaved(() => this.#runOpen(() => be.openDropped(path)));
  }

  #runOpen(open: () => Promise<OpenedPhoto | null>) {
    const refocus = this.hooks.holdFocus();
    const answered: Promise<void> = open().then(
      (opened) => {
        if (opened) void this.#afterOpen(opened);
        void tick().then(refocus);
      },
      (e) => {
        // A name the dialog gave that is not text opened nothing: the open photo stays.
        if (failureText(e) === NAME_NOT_TEXT) this.hooks.notices.showError(this.hooks.t('errOpen'), e);
        else this.#afterFailedOpen(e);
        void tick().then(refocus);
      },
    );
    this.#opens.add(answered);
    void answered.finally(() => this.#opens.delete(answered));
  }

  async #afterOpen(opened: OpenedPhoto) {
    this.photo = opened;
    this.hooks.opened(opened);
    this.editor.resetHistory();
    this.#unsaved.change(this.editor.chain.length > 0);
    this.result = null;
    this.source = null;
    this.hist = null;
    this.previewEdge = 0;
    // The pane of the photo replaces the drop zone before it is measured.
    await tick();
    await this.syncPreviewSize();
  }

  #afterFailedOpen(failure: unknown) {
    this.photo = null;
    this.result = null;
    this.source = null;
    this.hist = null;
    this.editor.resetHistory();
    this.#unsaved.change(false);
    this.backend?.close().catch(() => {});
    this.hooks.notices.showError(this.hooks.t('errOpen'), failure);
  }

  // Saving.

  /** Saves the result; gives whether a file was written. */
  async save(): Promise<boolean> {
    const be = this.backend;
    if (!be || !this.photo || this.saving) return false;
    const refocus = this.hooks.holdFocus();
    this.saving = true;
    let end: SaveEnd = 'failed';
    try {
      const what = this.#opens.size > 0 ? await this.#confirmedOnceOpened() : this.#confirmed();
      if (!what) {
        end = 'nothing';
        return false;
      }
      // Edits from here on are missing from the file: they keep the document unsaved.
      const { photo, chain, stamp } = what;
      const saved = await be.saveAs(this.quality, suggestedName(photo, chain, this.exportEdge), this.saveDir, this.exportEdge, {
        steps: chain,
        photo: photo.path,
      });
      if (!saved) {
        end = 'nothing';
        return false;
      }
      this.saveDir = folderOf(saved.path);
      this.#unsaved.saved(stamp);
      this.#savedNotice(saved.path, saved.bytes, saved.ms);
      end = 'written';
      return true;
    } catch (e) {
      this.hooks.notices.showError(this.hooks.t('errSave'), e);
      return false;
    } finally {
      this.#saveEnded(refocus, end);
    }
  }

  /** Saves the comparison frame at the divider `at`; the result stays unsaved. */
  async saveCompareFrame(at: number) {
    const be = this.backend;
    if (!be || !this.photo || this.editor.chain.length === 0 || this.saving) return;
    const refocus = this.hooks.holdFocus();
    this.saving = true;
    // The frame leaves the result unsaved: a wish waiting for it is asked about that.
    let end: SaveEnd = 'failed';
    try {
      const what = this.#opens.size > 0 ? await this.#confirmedOnceOpened() : this.#confirmed();
      if (what && what.chain.length > 0) {
        const { photo, chain } = what;
        const name = suggestedName(photo, chain, this.exportEdge, true);
        const saved = await be.saveCompare(this.quality, name, at, this.saveDir, this.exportEdge, { steps: chain, photo: photo.path });
        if (saved) {
          this.saveDir = folderOf(saved.path);
          this.#savedNotice(saved.path, saved.bytes, saved.ms);
        }
      }
      end = 'nothing';
    } catch (e) {
      this.hooks.notices.showError(this.hooks.t('errSave'), e);
    } finally {
      this.#saveEnded(refocus, end);
    }
  }

  /**
   * What a save pressed now writes: the photo shown once the opens under way are answered (its
   * name is the one suggested), and the chain as committed then, never a hover preview or what the
   * last render showed. None when no photo is left.
   */
  #confirmed(): Confirmed | null {
    const photo = this.photo;
    return photo ? { photo, chain: this.editor.chain, stamp: this.#unsaved.stamp } : null;
  }

  // Waits only while an open is under way: otherwise the dialog opens before anything else runs.
  async #confirmedOnceOpened(): Promise<Confirmed | null> {
    while (this.#opens.size > 0) await Promise.allSettled([...this.#opens]);
    return this.#confirmed();
  }

  /**
   * However the save ended: the focus goes back once the page shows its buttons enabled, and the
   * wish waiting for it goes on, once, as `afterSave` rules.
   */
  #saveEnded(refocus: () => void, end: SaveEnd) {
    this.saving = false;
    const waiting = this.#waiting;
    this.#waiting = null;
    this.closing = false;
    const next = waiting ? afterSave(waiting.then, end, waiting.stamp !== this.#unsaved.stamp) : 'drop';
    if (next === 'run') waiting!.action();
    else if (next === 'guard') this.guardUnsaved(waiting!.action);
    void tick().then(refocus);
  }

  #savedNotice(path: string, bytes: number, ms: number) {
    this.hooks.notices.showNotice(this.hooks.t('saved', { name: fileNameOf(path), mb: megabytes(bytes), ms }));
  }
}
