import { describe, expect, it } from 'vitest';
import { create } from './adapter';
import { NAME_NOT_TEXT } from '../document';
import type { PageBridge } from './bridge';

interface Call {
  command: string;
  args?: Record<string, unknown>;
}

/** A page bridge that answers from tables and records what it was asked. */
function fakeBridge(answers: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  const calls: Call[] = [];
  const listeners = new Map<number, { event: string; handler: (p: unknown) => void }>();
  const dialogs = { open: [] as (string | null)[], save: [] as (string | null)[], saveOptions: [] as unknown[] };
  let nextId = 1;
  let destroyed = 0;
  const bridge: PageBridge = {
    async invoke(command, args) {
      calls.push({ command, args });
      const answer = answers[command];
      return answer ? answer(args) : null;
    },
    async openDialog() {
      return dialogs.open.shift() ?? null;
    },
    async saveDialog(options) {
      dialogs.saveOptions.push(options);
      return dialogs.save.shift() ?? null;
    },
    async appVersion() {
      return '0.9.51';
    },
    async listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    },
    async unlisten(id) {
      listeners.delete(id);
    },
    async destroyWindow() {
      destroyed++;
    },
    schemeUrl(scheme, path) {
      return `http://127.0.0.1:1/${scheme}/${encodeURIComponent(path)}`;
    },
  };
  const emit = (event: string, payload: unknown) => {
    for (const l of listeners.values()) if (l.event === event) l.handler(payload);
  };
  return { bridge, calls, dialogs, listeners, emit, destroyed: () => destroyed };
}

const info = { name: 'a.jpg', width: 4, height: 3, bytes: 10, make: null, model: null, takenAt: null, hasExif: false, hasIcc: false, orientation: 1 };
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('adapter addresses and replies', () => {
  it('builds preview and thumbnail addresses', async () => {
    const f = fakeBridge({
      render_base: () => ({ slot: 'fit_result', version: 7, width: 40, height: 30, hist: null }),
      render_region: () => ({ slot: 'region_source', version: 8, width: 5, height: 6, hist: null }),
    });
    const be = create(f.bridge);
    const frame = await be.renderBase([{ filter: 'basic', params: { a: 1 } }], 'result', 'fit', 3);
    expect(frame).toEqual({ url: 'http://127.0.0.1:1/preview/fit_result?v=7', w: 40, h: 30, version: 7 });
    expect('hist' in frame).toBe(false);
    expect(f.calls[0]).toEqual({ command: 'render_base', args: { steps: [{ filter: 'basic', params: { a: 1 } }], which: 'result', tier: 'fit', marks: 3 } });
    const region = await be.renderRegion({ x: 1, y: 2, w: 3, h: 4 }, 5, 6, 'source', 0);
    expect(region.url).toBe('http://127.0.0.1:1/preview/region_source?v=8');
    expect(f.calls[1].args).toEqual({ rect: { x: 1, y: 2, w: 3, h: 4 }, outW: 5, outH: 6, which: 'source', marks: 0 });
    expect(be.thumbUrl('C:\\My Photos\\a b.jpg', 1700000000000)).toBe(
      'http://127.0.0.1:1/preview/thumb?p=C%3A%5CMy%20Photos%5Ca%20b.jpg&v=1700000000000',
    );
  });

  it('keeps a histogram when the reply carries one', async () => {
    const hist = { r: [1], g: [2], b: [3], luma: [4], over: 0, under: 0, total: 1 };
    const f = fakeBridge({ render_base: () => ({ slot: 'draft_result', version: 1, width: 1, height: 1, hist }) });
    expect((await create(f.bridge).renderBase([], 'result', 'draft', 0)).hist).toEqual(hist);
  });

  it('parses the catalogue text and rejects one that is not JSON', async () => {
    expect(await create(fakeBridge({ filters_schema: () => '[{"id":"basic"}]' }).bridge).schema()).toEqual([{ id: 'basic' }]);
    await expect(create(fakeBridge({ filters_schema: () => '[{' }).bridge).schema()).rejects.toThrow();
  });

  it('opens only texts and passes failures through', async () => {
    const f = fakeBridge({
      open_image: (args) => {
        if (args?.path === '/bad.jpg') throw 'read /bad.jpg: no such file';
        return info;
      },
    });
    const be = create(f.bridge);
    expect(await be.openDropped(42)).toBeNull();
    expect(f.calls).toHaveLength(0);
    expect(await be.openDropped('/p/a.jpg')).toEqual({ ...info, path: '/p/a.jpg' });
    await expect(be.openDropped('/bad.jpg')).rejects.toBe('read /bad.jpg: no such file');
    f.dialogs.open.push(null);
    expect(await be.pickAndOpen()).toBeNull();
    expect(f.calls).toHaveLength(2);
  });

  it('answers the launch file and the versions', async () => {
    const f = fakeBridge({ take_launch_file: () => '/x.png', engine_version: () => '0.9.50' });
    const be = create(f.bridge);
    expect(await be.launchFile()).toBe('/x.png');
    expect(await be.versions()).toEqual({ app: '0.9.51', engine: '0.9.50' });
  });
});

describe('saving', () => {
  const exportReply = () => ({ bytes: 1234, ms: 56 });

  it.each([
    ['/out/x', '/out/x.jpg'],
    ['/out/x.JPEG', '/out/x.JPEG'],
    ['/out/x.png', '/out/x.png.jpg'],
  ])('a dialog answer %s is written as %s', async (answer, path) => {
    const f = fakeBridge({ export_jpeg: exportReply });
    f.dialogs.save.push(answer);
    const saved = await create(f.bridge).saveAs(90, 'a_copy.jpg', null, null);
    expect(saved).toEqual({ path, bytes: 1234, ms: 56 });
    expect(f.calls.at(-1)).toEqual({ command: 'export_jpeg', args: { path, quality: 90, maxEdge: null } });
  });

  it('sends the chain and photo a save is for with its export, as they were when it was asked', async () => {
    const f = fakeBridge({ export_jpeg: exportReply, export_compare_jpeg: exportReply });
    const steps = [{ filter: 'film', params: { amount: 40 }, preset: 'p1' }];
    const be = create(f.bridge);
    f.dialogs.save.push('/out/a.jpg', '/out/b.jpg');
    const saving = be.saveAs(90, 'a.jpg', null, 2048, { steps, photo: '/p/a.jpg' });
    // A step changed in place while the dialog is up is not what the user confirmed.
    steps[0].params.amount = 99;
    await saving;
    await be.saveCompare(80, 'b.jpg', 0.5, null, null, { steps: [], photo: '/p/a.jpg' });
    expect(f.calls.filter((c) => c.command.startsWith('export')).map((c) => c.args)).toEqual([
      { path: '/out/a.jpg', quality: 90, maxEdge: 2048, steps: [{ filter: 'film', params: { amount: 40 } }], photo: '/p/a.jpg' },
      { path: '/out/b.jpg', quality: 80, at: 0.5, maxEdge: null, steps: [], photo: '/p/a.jpg' },
    ]);
  });

  it('starts in the save folder, else the photo folder, else from the name alone', async () => {
    const dirs = new Set(['/saved/']);
    const f = fakeBridge({
      dir_exists: (args) => dirs.has(String(args?.path)),
      open_image: () => info,
      export_compare_jpeg: exportReply,
      close_image: () => null,
    });
    const be = create(f.bridge);
    const start = async (saveDir: string | null) => {
      await be.saveCompare(93, 'n.jpg', 0.5, saveDir, 2048);
      return (f.dialogs.saveOptions.at(-1) as { defaultPath: string }).defaultPath;
    };
    expect(await start('/gone/')).toBe('n.jpg');
    await be.openDropped('/photos/trip/a.jpg');
    expect(await start('/saved/')).toBe('/saved/n.jpg');
    expect(await start('/gone/')).toBe('/photos/trip/n.jpg');
    expect(await start('')).toBe('/photos/trip/n.jpg');
    await be.close();
    expect(await start(null)).toBe('n.jpg');
    // Cancelled dialogs export nothing.
    expect(f.calls.some((c) => c.command === 'export_compare_jpeg')).toBe(false);
  });

  it('asks before replacing an existing file whose name it completed', async () => {
    const asked: string[] = [];
    let replace = false;
    const f = fakeBridge({ export_jpeg: exportReply });
    const be = create(f.bridge, {
      fileExists: async (p) => p === '/out/x.jpg',
      confirmReplace: async (p) => {
        asked.push(p);
        return replace;
      },
    });
    f.dialogs.save.push('/out/x', '/out/x', '/out/x.jpg', '/out/new');
    expect(await be.saveAs(90, 'x.jpg', null, null)).toBeNull();
    replace = true;
    expect((await be.saveAs(90, 'x.jpg', null, null))?.path).toBe('/out/x.jpg');
    // The dialog confirmed this name itself, and a new name needs no question.
    expect((await be.saveAs(90, 'x.jpg', null, null))?.path).toBe('/out/x.jpg');
    expect((await be.saveAs(90, 'x.jpg', null, null))?.path).toBe('/out/new.jpg');
    expect(asked).toEqual(['/out/x.jpg', '/out/x.jpg']);
    expect(f.calls.filter((c) => c.command === 'export_jpeg')).toHaveLength(3);
  });

  it('tells when a file is written: after the dialog and the question, until the export answers or fails', async () => {
    const log: string[] = [];
    let fail = false;
    const f = fakeBridge({
      export_jpeg: () => {
        log.push('export');
        if (fail) throw new Error('disk full');
        return exportReply();
      },
      export_compare_jpeg: () => {
        log.push('compare');
        return exportReply();
      },
    });
    const be = create(f.bridge, {
      fileExists: async () => true,
      confirmReplace: async () => {
        log.push('question');
        return true;
      },
      onWriting: (on) => log.push(on ? 'writing' : 'written'),
    });
    f.dialogs.save.push('/out/x', '/out/c.jpg', '/out/y.jpg');
    await be.saveAs(90, 'x.jpg', null, null);
    await be.saveCompare(90, 'c.jpg', 0.5, null, null);
    fail = true;
    await expect(be.saveAs(90, 'y.jpg', null, null)).rejects.toThrow('disk full');
    // A cancelled dialog writes nothing.
    expect(await be.saveAs(90, 'z.jpg', null, null)).toBeNull();
    expect(log).toEqual(['question', 'writing', 'export', 'written', 'writing', 'compare', 'written', 'writing', 'export', 'written']);
  });

  it("uses the shell's file test when it offers one, and never asks without a test", async () => {
    const f = fakeBridge({ export_jpeg: exportReply });
    const asked: string[] = [];
    const confirmReplace = async (p: string) => (asked.push(p), false);
    f.dialogs.save.push('/out/x');
    expect(await create(f.bridge, { confirmReplace }).saveAs(90, 'x.jpg', null, null)).not.toBeNull();
    f.bridge.fileExists = async (p) => p === '/out/x.jpg';
    f.dialogs.save.push('/out/x');
    expect(await create(f.bridge, { confirmReplace }).saveAs(90, 'x.jpg', null, null)).toBeNull();
    expect(asked).toEqual(['/out/x.jpg']);
  });
});

describe('window events', () => {
  it('offers the first dropped path and tracks the drag state', async () => {
    const f = fakeBridge();
    const over: boolean[] = [];
    const drops: string[][] = [];
    const refusals: string[] = [];
    const stop = create(f.bridge).onDrop({
      over: (v) => over.push(v),
      drop: (p, n) => drops.push([p, n]),
      refused: (e) => refusals.push(e),
    });
    await tick();
    f.emit('drag-enter', { paths: ['/a.jpg'], position: { x: 0, y: 0 } });
    f.emit('drag-over', { position: { x: 1, y: 1 } });
    f.emit('drag-drop', { paths: ['/a.jpg', '/b.jpg'], position: { x: 1, y: 1 } });
    f.emit('drag-drop', { paths: [], position: { x: 1, y: 1 } });
    // A first name that is not text is refused; the next file does not stand in for it.
    f.emit('drag-drop', { paths: [null, '/b.jpg'], position: { x: 1, y: 1 } });
    f.emit('drag-leave', {});
    expect(over).toEqual([true, true, false, false, false, false]);
    expect(drops).toEqual([['/a.jpg', '/a.jpg']]);
    expect(refusals).toEqual([NAME_NOT_TEXT]);
    expect(f.listeners.size).toBe(4);
    stop();
    await tick();
    expect(f.listeners.size).toBe(0);
  });

  it('closes at once when clean and hands the asker the close when dirty', async () => {
    const f = fakeBridge();
    let dirty = false;
    const actions: (() => void)[] = [];
    create(f.bridge).onCloseRequested(
      () => dirty,
      (action) => actions.push(action),
    );
    await tick();
    f.emit('close-requested', {});
    expect(f.destroyed()).toBe(1);
    dirty = true;
    f.emit('close-requested', {});
    expect(f.destroyed()).toBe(1);
    actions[0]();
    expect(f.destroyed()).toBe(2);
  });

  it('drops failures of the title and the external address', async () => {
    const f = fakeBridge({
      set_doc_title: () => {
        throw 'no window';
      },
      open_external: () => {
        throw 'url is not allowed';
      },
    });
    const be = create(f.bridge);
    be.setTitle(null, true);
    be.openExternal('https://example.invalid/');
    await tick();
    expect(f.calls.map((c) => c.command)).toEqual(['set_doc_title', 'open_external']);
    expect(f.calls[0].args).toEqual({ name: null, dirty: true });
  });

  it('shows the newest title however the shell orders the commands it has', async () => {
    // The shell runs a command when it answers it, and answers the newest first.
    const pending: { args: Record<string, unknown>; answer: () => void }[] = [];
    const shown: unknown[] = [];
    const f = fakeBridge();
    f.bridge.invoke = (command, args) => {
      f.calls.push({ command, args });
      return new Promise((ok, fail) =>
        pending.push({
          args: args!,
          answer: () => {
            shown.push(args!.name);
            if (args!.name === 'a.jpg') fail('no window');
            else ok(null);
          },
        }),
      );
    };
    const be = create(f.bridge);
    const answerAll = async () => {
      while (pending.length > 0) {
        for (const p of pending.splice(0).reverse()) p.answer();
        await tick();
      }
    };
    be.setTitle('a.jpg', false);
    be.setTitle('b.jpg', false);
    be.setTitle('c.jpg', true);
    await answerAll();
    // The one asked for meanwhile and overtaken is never sent; a failure stops nothing.
    expect(shown).toEqual(['a.jpg', 'c.jpg']);
    expect(f.calls.at(-1)!.args).toEqual({ name: 'c.jpg', dirty: true });
    be.setTitle(null, false);
    await answerAll();
    expect(shown.at(-1)).toBe(null);
  });

  it('sets preview edges in the order asked, each answered once its own is set', async () => {
    // A shell that would run the newest of the commands it has first.
    const pending: { edge: unknown; answer: () => void }[] = [];
    const set: unknown[] = [];
    const f = fakeBridge();
    f.bridge.invoke = (command, args) => {
      f.calls.push({ command, args });
      return new Promise((ok, fail) =>
        pending.push({
          edge: args!.edge,
          answer: () => {
            set.push(args!.edge);
            if (args!.edge === 800) fail('busy');
            else ok(null);
          },
        }),
      );
    };
    const be = create(f.bridge);
    const done: unknown[] = [];
    const ask = (edge: number) =>
      be.setPreviewSize(edge).then(
        () => done.push(edge),
        () => done.push(`failed ${edge}`),
      );
    const all = Promise.all([ask(800), ask(1200), ask(1600)]);
    while (done.length < 3) {
      for (const p of pending.splice(0).reverse()) p.answer();
      await tick();
    }
    await all;
    expect(set).toEqual([800, 1200, 1600]);
    expect(done).toEqual(['failed 800', 1200, 1600]);
  });
});
