// The back-end adapter: the one module that talks to the native half, through the page bridge.
// Loaded on demand by App, so it ships as a script of its own.
import type {
  Backend,
  DropHandlers,
  FilterSchema,
  Histogram,
  OpenedPhoto,
  PreviewFrame,
  Rect,
  SavedFile,
  SaveWhat,
  Step,
  Tier,
  Which,
} from '../types';
import type { FileFilter, PageBridge } from './bridge';
import { folderOf, withJpgExtension, ACCEPTED_EXTENSIONS } from '../paths';
import { NAME_NOT_TEXT, NO_BRIDGE } from '../document';

// Named by the native half's photo formats (paths.test.ts holds it to their table).
export const OPEN_FILTER: FileFilter = { name: 'JPEG, PNG, TIFF, HEIC', extensions: [...ACCEPTED_EXTENSIONS] };
export const SAVE_FILTER: FileFilter = { name: 'JPEG', extensions: ['jpg', 'jpeg'] };

interface RenderReply {
  slot: string;
  version: number;
  width: number;
  height: number;
  hist: Histogram | null;
}

interface ExportReply {
  bytes: number;
  ms: number;
}

/**
 * Asked when the dialog's answer had to be completed with ".jpg" and that file exists: the dialog
 * confirmed only the name the user typed. Resolves true to replace it.
 */
export type ReplaceQuestion = (path: string) => Promise<boolean>;

export interface AdapterOptions {
  /** Tells whether a file exists; without it a completed name is never questioned. */
  fileExists?: (path: string) => Promise<boolean>;
  confirmReplace?: ReplaceQuestion;
  /** Told when a save starts and stops writing its file, after its dialog and question. */
  onWriting?: (writing: boolean) => void;
}

export function previewFrame(bridge: PageBridge, reply: RenderReply): PreviewFrame {
  const frame: PreviewFrame = {
    url: bridge.schemeUrl('preview', reply.slot) + '?v=' + String(reply.version),
    w: reply.width,
    h: reply.height,
    version: reply.version,
  };
  if (reply.hist != null) frame.hist = reply.hist;
  return frame;
}

export function create(bridge: PageBridge | undefined = globalThis.window?.__brindlewick, options: AdapterOptions = {}): Backend {
  if (!bridge) throw new Error(NO_BRIDGE);
  const b = bridge;
  let lastOpened: string | null = null;
  const fileExists = options.fileExists ?? (b.fileExists ? (p: string) => b.fileExists!(p) : undefined);

  async function openPath(path: string): Promise<OpenedPhoto> {
    const reply = (await b.invoke('open_image', { path })) as Record<string, unknown>;
    lastOpened = path;
    return { ...(reply as object), path } as OpenedPhoto;
  }

  // The shell may run two commands sent together in either order, and the title shown is the last
  // one run: so one title is on its way at a time, and of those asked for meanwhile only the
  // newest follows once it is answered.
  let titleSending = false;
  let titleNext: { name: string | null; dirty: boolean } | null = null;
  function sendTitle(args: { name: string | null; dirty: boolean }) {
    titleSending = true;
    const next = () => {
      const pending = titleNext;
      titleNext = null;
      if (pending) sendTitle(pending);
      else titleSending = false;
    };
    // A failure is dropped.
    new Promise((sent) => sent(b.invoke('set_doc_title', args))).then(next, next);
  }

  // The preview edge is the last one run too, and the caller renders once its own edge is set:
  // each is sent once the one before it is answered.
  let edgeSent: Promise<unknown> = Promise.resolve();

  async function writing<T>(write: () => Promise<T>): Promise<T> {
    options.onWriting?.(true);
    try {
      return await write();
    } finally {
      options.onWriting?.(false);
    }
  }

  const stepsOf = (steps: Step[]) => steps.map((s) => ({ filter: s.filter, params: s.params }));
  // The chain and photo the save is for travel with it: the engine writes exactly those. A copy, so
  // that nothing done while the dialog is up reaches what is sent after it.
  const exportArgs = (what: SaveWhat | undefined) => (what ? { steps: JSON.parse(JSON.stringify(stepsOf(what.steps))) as Step[], photo: what.photo } : {});

  async function startFolder(saveDir: string | null): Promise<string> {
    if (typeof saveDir === 'string' && saveDir !== '' && (await b.invoke('dir_exists', { path: saveDir })) === true) {
      return saveDir;
    }
    return lastOpened === null ? '' : folderOf(lastOpened);
  }

  async function chooseTarget(fileName: string, saveDir: string | null): Promise<string | null> {
    const folder = await startFolder(saveDir);
    const answer = await b.saveDialog({ defaultPath: folder + fileName, filters: [SAVE_FILTER] });
    if (typeof answer !== 'string') return null;
    const path = withJpgExtension(answer);
    if (path !== answer && fileExists && options.confirmReplace && (await fileExists(path))) {
      if (!(await options.confirmReplace(path))) return null;
    }
    return path;
  }

  return {
    async pickAndOpen() {
      const answer = await b.openDialog({ multiple: false, filters: [OPEN_FILTER] });
      return typeof answer === 'string' ? openPath(answer) : null;
    },

    async openDropped(path: unknown) {
      return typeof path === 'string' ? openPath(path) : null;
    },

    async launchFile() {
      const reply = await b.invoke('take_launch_file');
      return typeof reply === 'string' ? reply : null;
    },

    thumbUrl(path: string, openedAt: number) {
      return b.schemeUrl('preview', 'thumb') + '?p=' + encodeURIComponent(path) + '&v=' + String(openedAt);
    },

    async close() {
      lastOpened = null;
      await b.invoke('close_image');
    },

    async schema() {
      const reply = await b.invoke('filters_schema');
      // The command answers the catalogue as one JSON text.
      return (typeof reply === 'string' ? JSON.parse(reply) : reply) as FilterSchema[];
    },

    setPreviewSize(edge: number) {
      const sent = edgeSent.then(() => b.invoke('set_preview_size', { edge }));
      edgeSent = sent.catch(() => {});
      return sent;
    },

    async renderBase(steps: Step[], which: Which, tier: Tier, marks: number) {
      const reply = (await b.invoke('render_base', { steps: stepsOf(steps), which, tier, marks })) as RenderReply;
      return previewFrame(b, reply);
    },

    async renderRegion(rect: Rect, outW: number, outH: number, which: Which, marks: number) {
      const reply = (await b.invoke('render_region', {
        rect: { x: rect.x, y: rect.y, w: rect.w, h: rect.h },
        outW,
        outH,
        which,
        marks,
      })) as RenderReply;
      return previewFrame(b, reply);
    },

    async saveAs(quality: number, fileName: string, saveDir: string | null, edge: number | null, what?: SaveWhat) {
      // Taken now: what the user confirmed is what is written, whatever comes during the dialog.
      const sent = exportArgs(what);
      const path = await chooseTarget(fileName, saveDir);
      if (path === null) return null;
      const args = { path, quality, maxEdge: edge, ...sent };
      const reply = (await writing(() => b.invoke('export_jpeg', args))) as ExportReply;
      return { path, bytes: reply.bytes, ms: reply.ms } satisfies SavedFile;
    },

    async saveCompare(quality: number, fileName: string, at: number, saveDir: string | null, edge: number | null, what?: SaveWhat) {
      const sent = exportArgs(what);
      const path = await chooseTarget(fileName, saveDir);
      if (path === null) return null;
      const args = { path, quality, at, maxEdge: edge, ...sent };
      const reply = (await writing(() => b.invoke('export_compare_jpeg', args))) as ExportReply;
      return { path, bytes: reply.bytes, ms: reply.ms } satisfies SavedFile;
    },

    setTitle(name: string | null, dirty: boolean) {
      if (titleSending) titleNext = { name, dirty };
      else sendTitle({ name, dirty });
    },

    onDrop({ over, drop, refused }: DropHandlers) {
      const ids = Promise.all([
        b.listen('drag-enter', () => over(true)),
        b.listen('drag-over', () => over(true)),
        b.listen('drag-drop', (payload: unknown) => {
          over(false);
          const paths = (payload as { paths?: unknown } | null)?.paths;
          const first = Array.isArray(paths) ? paths[0] : undefined;
          if (typeof first === 'string' && first !== '') drop(first, first);
          // The window sends null for a name that is not valid UTF-8.
          else if (first === null) refused(NAME_NOT_TEXT);
        }),
        b.listen('drag-leave', () => over(false)),
      ]);
      return () => {
        void ids.then((list) => Promise.all(list.map((id) => b.unlisten(id)))).catch(() => {});
      };
    },

    onCloseRequested(test: () => boolean, asker: (action: () => void) => void) {
      const destroy = () => void b.destroyWindow().catch(() => {});
      const id = b.listen('close-requested', () => {
        if (test()) asker(destroy);
        else destroy();
      });
      return () => {
        void id.then((n) => b.unlisten(n)).catch(() => {});
      };
    },

    async versions() {
      const app = await b.appVersion();
      const engine = await b.invoke('engine_version');
      return { app: String(app), engine: String(engine) };
    },

    async notices() {
      return String(await b.invoke('third_party_notices'));
    },

    openExternal(url: string) {
      b.invoke('open_external', { url }).catch(() => {});
    },
  };
}
