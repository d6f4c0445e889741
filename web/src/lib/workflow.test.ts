import { describe, expect, it } from 'vitest';
import { NAME_NOT_TEXT } from './document';
import { Notices } from './notices.svelte';
import { defaultPrefs } from './prefs';
import { later, oneSliderSchema as schema } from './testing';
import type { Backend, OpenedPhoto, PreviewFrame, SavedFile, SaveWhat, Step } from './types';
import { DocumentWorkflow, afterSave, type GoesOn, type SaveEnd } from './workflow.svelte';

const photoOf = (path: string, width = 6000, height = 4000): OpenedPhoto =>
  ({ name: path.split('/').pop()!, path, width, height, bytes: 2097152 }) as OpenedPhoto;
const frame = (version: number): PreviewFrame => ({ url: `u${version}`, w: 10, h: 10, version });
type Saving = ReturnType<typeof later<SavedFile | null>> & { edit: () => void };
const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
};

/**
 * A back end whose calls are logged; open, save and render replies are set by the test. A save's
 * dialog is answered at once unless `dialog` holds it; then its file is written (`save`), the
 * workflow told of the writing as the adapter tells it.
 */
function fakeBackend() {
  const log: string[] = [];
  let version = 0;
  const state = {
    open: (path: string): Promise<OpenedPhoto | null> => Promise.resolve(photoOf(path)),
    dialog: null as Promise<void> | null,
    save: (): Promise<SavedFile | null> => Promise.resolve({ path: '/out/a.jpg', bytes: 1048576, ms: 5 }),
    writing: (_on: boolean) => {},
    /** What each save and comparison frame was asked to write: the chain's filters, and the photo. */
    sent: [] as string[],
    render: (steps: Step[], which: string, tier: string, marks: number): Promise<PreviewFrame> => {
      log.push(`render ${which} ${tier} ${marks} ${steps.map((s) => s.filter).join('+') || '-'}`);
      return Promise.resolve(frame(++version));
    },
  };
  const written = async () => {
    if (state.dialog) await state.dialog;
    state.writing(true);
    try {
      return await state.save();
    } finally {
      state.writing(false);
    }
  };
  const be = {
    pickAndOpen: () => {
      log.push('pick');
      return state.open('/p/picked.jpg');
    },
    openDropped: (path: unknown) => {
      log.push(`open ${path}`);
      return state.open(String(path));
    },
    close: async () => void log.push('close'),
    schema: async () => [schema('film'), schema('dust')],
    setPreviewSize: async (edge: number) => void log.push(`size ${edge}`),
    renderBase: (steps: Step[], which: string, tier: string, marks: number) => state.render(steps, which, tier, marks),
    renderRegion: async (_r: unknown, _w: number, _h: number, which: string, marks: number) => {
      log.push(`region ${which} ${marks}`);
      return frame(++version);
    },
    saveAs: (quality: number, name: string, dir: string | null, edge: number | null, what?: SaveWhat) => {
      log.push(`save ${quality} ${name} ${dir} ${edge}`);
      state.sent.push(whatOf(what));
      return written();
    },
    saveCompare: (quality: number, name: string, at: number, _dir: string | null, _edge: number | null, what?: SaveWhat) => {
      log.push(`compare ${quality} ${name} ${at}`);
      state.sent.push(whatOf(what));
      return written();
    },
  } as unknown as Backend;
  return { be, log, state };
}

const whatOf = (what?: SaveWhat) =>
  what ? `${what.steps.map((s) => s.filter + (s.params.amount === undefined ? '' : `(${s.params.amount})`)).join('+') || '-'} over ${what.photo}` : 'nothing named';

const t = (key: string, vars?: Record<string, string | number>) => key + (vars ? JSON.stringify(vars) : '');

async function setup(chain: string[] = ['film'], pane: { w: number; h: number } | null = { w: 1000, h: 800 }) {
  const fake = fakeBackend();
  const notices = new Notices(t);
  const opened: string[] = [];
  // Each save or open notes the focus once, and hands it back once.
  const focus: string[] = [];
  const doc = new DocumentWorkflow(
    {
      t,
      notices,
      paneSize: () => pane,
      pixelRatio: () => 1,
      opened: (p) => opened.push(p.path),
      holdFocus: () => {
        focus.push('hold');
        return () => focus.push(`back${doc.saving ? ' while saving' : ''}${doc.photo ? '' : ' without a photo'}`);
      },
    },
    { ...defaultPrefs(), saveDir: '/last/' },
  );
  const stored = { ...defaultPrefs(), chain: chain.map((filter) => ({ filter, v: 1, values: {} })) };
  fake.state.writing = (on) => (doc.writing = on);
  await doc.start(fake.be, stored);
  return { doc, notices, opened, focus, ...fake };
}

describe('DocumentWorkflow', () => {
  it('restores the stored chain of known filters and opens a photo with its pictures', async () => {
    const { doc, log, opened } = await setup(['film', 'gone', 'dust']);
    expect(doc.editor.chain.map((s) => s.filter)).toEqual(['film', 'dust']);
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    expect(opened).toEqual(['/p/a.jpg']);
    // A photo opened under a chain is unsaved at once; the source comes before the result.
    expect(doc.dirty).toBe(true);
    expect(log).toEqual(['open /p/a.jpg', 'size 1600', 'render source fit 0 film+dust', 'render result fit 0 film+dust']);
    expect(doc.previewEdge).toBe(1600);
    expect(doc.previewW).toBe(1600);
    expect([doc.source?.version, doc.result?.version, doc.busy]).toEqual([1, 2, false]);
  });

  it('refuses a file of another type without asking, even when unsaved', async () => {
    const { doc, log, notices } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    log.length = 0;
    doc.openPath('/p/notes.txt', '/p/notes.txt');
    expect([doc.ask, notices.error]).toEqual([null, 'notImage{"name":"notes.txt"}']);
    expect(log).toEqual([]);
  });

  it('asks before replacing an unsaved photo; the newest action is the one answered', async () => {
    const { doc, log, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    log.length = 0;
    doc.openPath('/p/b.jpg', '/p/b.jpg');
    doc.openPath('/p/c.jpg', '/p/c.jpg');
    expect(doc.questionOpen).toBe(true);
    doc.ask!('cancel');
    expect([doc.ask, doc.photo?.path, log]).toEqual([null, '/p/a.jpg', []]);

    doc.openPath('/p/b.jpg', '/p/b.jpg');
    doc.ask!('drop');
    await settle();
    expect(doc.photo?.path).toBe('/p/b.jpg');

    // "save" opens only after a written file; a cancelled save keeps the photo.
    doc.openFromDialog();
    state.save = () => Promise.resolve(null);
    doc.ask!('save');
    await settle();
    expect(doc.photo?.path).toBe('/p/b.jpg');
    state.save = () => Promise.resolve({ path: '/out/b_film.jpg', bytes: 1, ms: 1 });
    doc.openFromDialog();
    doc.ask!('save');
    await settle();
    expect(doc.photo?.path).toBe('/p/picked.jpg');
  });

  it.each([
    ['writes the file: the photo then opens', { path: '/out/a.jpg', bytes: 1, ms: 1 }, '/p/b.jpg', false],
    ['is cancelled: the question comes again', null, '/p/a.jpg', true],
  ] as const)('answers "save" asked during a running save by that save; when it %s', async (_, reply, open, asked) => {
    const { doc, log, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    const running = later<SavedFile | null>();
    state.save = () => running.promise;
    const saving = doc.save();
    doc.openPath('/p/b.jpg', '/p/b.jpg');
    doc.ask!('save');
    await settle();
    // No second save is started, and the answer is not lost while the first one runs.
    expect(log.filter((l) => l.startsWith('save'))).toHaveLength(1);
    expect([doc.ask, doc.photo?.path]).toEqual([null, '/p/a.jpg']);
    running.resolve(reply);
    await saving;
    await settle();
    expect([doc.photo?.path, doc.ask !== null]).toEqual([open, asked]);
    expect(log.filter((l) => l.startsWith('save'))).toHaveLength(1);
  });

  // Two opens answered "save" while one save runs: the newest wish is the one that goes on, in
  // either order of the two photos, whether the save was started by the first answer or by the
  // Save button. `end` finishes the running save; `asked` is whether the question comes again. A
  // failed save drops both: the photo it was for stays with its error.
  const written = { path: '/out/a.jpg', bytes: 1, ms: 1 };
  it.each([
    ['written', '/p/b.jpg', '/p/c.jpg', 'first answer', false, (s: Saving) => s.resolve(written)],
    ['written', '/p/c.jpg', '/p/b.jpg', 'first answer', false, (s: Saving) => s.resolve(written)],
    ['written', '/p/b.jpg', '/p/c.jpg', 'Save button', false, (s: Saving) => s.resolve(written)],
    ['written after an edit', '/p/b.jpg', '/p/c.jpg', 'first answer', true, (s: Saving) => (s.edit(), s.resolve(written))],
    ['written after an edit', '/p/c.jpg', '/p/b.jpg', 'Save button', true, (s: Saving) => (s.edit(), s.resolve(written))],
    ['failed', '/p/b.jpg', '/p/c.jpg', 'first answer', false, (s: Saving) => s.reject('disk full')],
    ['failed', '/p/b.jpg', '/p/c.jpg', 'Save button', false, (s: Saving) => s.reject('disk full')],
    ['cancelled', '/p/b.jpg', '/p/c.jpg', 'Save button', true, (s: Saving) => s.resolve(null)],
  ] as const)('goes on with the newest open once a save ends %s: %s, then %s, the save started by the %s', async (how, first, second, from, asked, end) => {
    const { doc, log, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    const running = later<SavedFile | null>();
    state.save = () => running.promise;
    if (from === 'Save button') void doc.save();
    doc.openPath(first, first);
    doc.ask!('save');
    doc.openPath(second, second);
    doc.ask!('save');
    await settle();
    expect([doc.ask, doc.saving, log.filter((l) => l.startsWith('save')).length]).toEqual([null, true, 1]);
    log.length = 0;
    end({ ...running, edit: () => doc.editor.onParams({ amount: 50 }, false) });
    await settle();
    expect(doc.ask !== null).toBe(asked);
    // The question that comes again is the newest open's, answered once.
    if (asked) doc.ask!('drop');
    await settle();
    const failed = how === 'failed';
    expect([doc.ask, doc.photo?.path]).toEqual([null, failed ? '/p/a.jpg' : second]);
    expect(log.filter((l) => l.startsWith('open') || l.startsWith('save'))).toEqual(failed ? [] : [`open ${second}`]);
  });

  // The question comes up while a save runs and is answered after that save ended. `dirty` is
  // whether the save left anything unsaved; `saves` the save dialogs the answer asks for, each
  // cancelled, which keeps the photo.
  it.each([
    ['written', 'save', false, 0, '/p/b.jpg', (s: Saving) => s.resolve(written)],
    ['written', 'cancel', false, 0, '/p/a.jpg', (s: Saving) => s.resolve(written)],
    ['written after an edit', 'save', true, 1, '/p/a.jpg', (s: Saving) => (s.edit(), s.resolve(written))],
    ['failed', 'save', true, 1, '/p/a.jpg', (s: Saving) => s.reject('disk full')],
    ['cancelled', 'save', true, 1, '/p/a.jpg', (s: Saving) => s.resolve(null)],
  ] as const)('takes an answer that comes after the save it waited for ended %s: "%s"', async (_, answer, dirty, saves, shown, end) => {
    const { doc, log, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    const running = later<SavedFile | null>();
    state.save = () => running.promise;
    const saving = doc.save();
    doc.openPath('/p/b.jpg', '/p/b.jpg');
    const ask = doc.ask!;
    end({ ...running, edit: () => doc.editor.onParams({ amount: 50 }, false) });
    await saving;
    await settle();
    expect([doc.ask, doc.saving, doc.dirty, doc.photo?.path]).toEqual([ask, false, dirty, '/p/a.jpg']);
    log.length = 0;
    state.save = () => Promise.resolve(null);
    ask(answer);
    await settle();
    expect([doc.ask, doc.photo?.path]).toEqual([null, shown]);
    expect(log.filter((l) => l.startsWith('save'))).toHaveLength(saves);
  });

  // The question comes up while a save runs; the save ends written, and a newer open runs at once
  // on the clean document while that question is still shown. The newer photo is the one that
  // stays: the older question goes, and an answer to it opens, saves or closes nothing.
  const older = {
    'an open of b': (doc: DocumentWorkflow) => doc.openPath('/p/b.jpg', '/p/b.jpg'),
    'the close request': (doc: DocumentWorkflow, log: string[]) => doc.guardUnsaved(() => log.push('close window')),
  };
  const newer = {
    'a drop of c': (doc: DocumentWorkflow) => doc.openPath('/p/c.jpg', '/p/c.jpg'),
    'an open from the dialog': (doc: DocumentWorkflow) => doc.openFromDialog(),
  };
  const orders = [
    ['an open of b', 'a drop of c', '/p/c.jpg'],
    ['an open of b', 'an open from the dialog', '/p/picked.jpg'],
    ['the close request', 'a drop of c', '/p/c.jpg'],
  ] as const;
  it.each((['save', 'drop', 'cancel'] as const).flatMap((answer) => orders.map(([o, n, shown]) => [o, n, answer, shown] as const)))(
    'drops the question for %s once %s opens after the save ended written; "%s" given to it changes nothing',
    async (first, second, answer, shown) => {
      const { doc, log, state } = await setup();
      doc.openPath('/p/a.jpg', '/p/a.jpg');
      await settle();
      const running = later<SavedFile | null>();
      state.save = () => running.promise;
      const saving = doc.save();
      older[first](doc, log);
      const stale = doc.ask!;
      running.resolve(written);
      await saving;
      await settle();
      expect([doc.ask, doc.dirty]).toEqual([stale, false]);
      log.length = 0;
      newer[second](doc);
      // The question goes as the newer open starts, before its photo arrives.
      expect(doc.ask).toBe(null);
      await settle();
      expect([doc.photo?.path, doc.dirty]).toEqual([shown, true]);
      stale(answer);
      await settle();
      expect([doc.ask, doc.photo?.path, doc.dirty]).toEqual([null, shown, true]);
      expect(log.filter((l) => l.startsWith('open') || l.startsWith('pick') || l.startsWith('save') || l.startsWith('close'))).toEqual([
        second === 'a drop of c' ? 'open /p/c.jpg' : 'pick',
      ]);
    },
  );

  it.each([
    ['drop', '/p/c.jpg'],
    ['cancel', '/p/a.jpg'],
  ] as const)('drops an open waiting for a save once a newer one is asked and answered "%s"', async (answer, shown) => {
    const { doc, log, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    const running = later<SavedFile | null>();
    state.save = () => running.promise;
    doc.openPath('/p/b.jpg', '/p/b.jpg');
    doc.ask!('save');
    doc.openPath('/p/c.jpg', '/p/c.jpg');
    doc.ask!(answer);
    await settle();
    running.resolve(written);
    await settle();
    expect([doc.ask, doc.photo?.path]).toEqual([null, shown]);
    expect(log).not.toContain('open /p/b.jpg');
  });

  // The window is asked to close while a save writes its file. The save is never dropped: the
  // window closes once it is over, asking first only about what is still unsaved then (an edit
  // made after the save began), and stays open with the error when it fails. `edited`: the photo
  // had unsaved changes when the save began; `later`: an edit came while the file was written.
  it.each([
    ['clean', false, false, 'written', null, true],
    ['edited', true, false, 'written', null, true],
    ['edited', true, true, 'written', 'drop', true],
    ['edited', true, true, 'written', 'cancel', false],
    ['edited', true, true, 'written', 'save', true],
    ['clean', false, false, 'failed', null, false],
    ['edited', true, false, 'failed', null, false],
  ] as const)('closes a %s photo once its save is over (unsaved at the start: %s; an edit while writing: %s; the save %s; then "%s")', async (_, edited, later_, outcome, answer, closed) => {
    const { doc, log, notices, state } = await setup(edited ? ['film'] : []);
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    expect(doc.dirty).toBe(edited);
    const running = later<SavedFile | null>();
    state.save = () => running.promise;
    const saving = doc.save();
    expect(doc.writing).toBe(true);
    if (later_) doc.editor.onParams({ amount: 50 }, false);
    const destroyed: string[] = [];
    doc.requestClose(() => destroyed.push('destroy'));
    // Nothing is asked and nothing closes while the file is written; the window takes no open.
    expect([doc.ask, doc.closing, doc.opensRefused, destroyed]).toEqual([null, true, true, []]);
    doc.openPath('/p/c.jpg', '/p/c.jpg');
    doc.openFromDialog();
    doc.requestClose(() => destroyed.push('second'));
    if (outcome === 'written') running.resolve(written);
    else running.reject('disk full');
    await saving;
    await settle();
    expect(doc.closing).toBe(false);
    expect(doc.ask !== null).toBe(answer !== null);
    if (answer !== null) {
      state.save = () => Promise.resolve({ path: '/out/b.jpg', bytes: 1, ms: 1 });
      doc.ask!(answer);
      await settle();
    }
    expect(destroyed).toEqual(closed ? ['destroy'] : []);
    expect(log.filter((l) => l.startsWith('open') || l.startsWith('pick'))).toEqual(['open /p/a.jpg']);
    expect(log.filter((l) => l.startsWith('save'))).toHaveLength(answer === 'save' ? 2 : 1);
    if (outcome === 'failed') expect([notices.error, doc.dirty, doc.photo?.path]).toEqual(['errSave: disk full', edited, '/p/a.jpg']);
  });

  // The close comes while the save's dialog is still up: it waits for the dialog's answer too.
  it.each([
    ['clean, the dialog cancelled', [], null, false, ['destroy']],
    ['edited, the dialog cancelled', ['film'], null, true, []],
    ['edited, the file written', ['film'], written, false, ['destroy']],
  ] as const)('closes once a save whose dialog was up is over: %s', async (_, chain, reply, asked, destroyed_) => {
    const { doc, state } = await setup([...chain]);
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    const dialog = later<void>();
    state.dialog = dialog.promise;
    state.save = () => Promise.resolve(reply);
    const saving = doc.save();
    const destroyed: string[] = [];
    doc.requestClose(() => destroyed.push('destroy'));
    expect([doc.writing, doc.closing, destroyed]).toEqual([false, true, []]);
    dialog.resolve();
    await saving;
    await settle();
    expect([doc.ask !== null, destroyed]).toEqual([asked, destroyed_]);
  });

  // A photo dropped, picked from the recent list or chosen with Open while the save's dialog or
  // its replace question is up is not opened, whatever the answer: the save writes the picture of
  // the photo it was asked for. One sent while the file is written waits until the save is over.
  it.each(['the save dialog', 'the replace question'] as const)('opens nothing while %s is up', async (up) => {
    const { doc, log, notices, state } = await setup([]);
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    const dialog = later<void>();
    state.dialog = dialog.promise;
    const saving = doc.save();
    const replace = up === 'the replace question' ? doc.confirmReplace('/out/a.jpg') : null;
    expect(doc.opensRefused).toBe(true);
    log.length = 0;
    doc.openPath('/p/c.jpg', '/p/c.jpg');
    doc.openPath('/p/notes.txt', '/p/notes.txt');
    doc.openFromDialog();
    await settle();
    expect([log, doc.ask, notices.error, doc.photo?.path]).toEqual([[], null, null, '/p/a.jpg']);
    doc.replaceAsk?.answer(true);
    expect(await replace).toBe(replace === null ? null : true);
    dialog.resolve();
    expect(await saving).toBe(true);
    await settle();
    expect([log, doc.photo?.path, doc.opensRefused]).toEqual([[], '/p/a.jpg', false]);
  });

  // An open that comes while the file is written (nothing unsaved, or a question answered) waits
  // for the save: it is sent once the save wrote its file. A save that fails keeps the photo it was
  // for, with its error: the open is dropped, and the user may save again or open it again.
  it.each([
    ['nothing unsaved', 'written', [], null],
    ['"Don\'t save" answered', 'written', ['film'], 'drop'],
    ['"Save" answered', 'written', ['film'], 'save'],
    ['nothing unsaved', 'failed', [], null],
    ['"Don\'t save" answered', 'failed', ['film'], 'drop'],
    ['"Save" answered', 'failed', ['film'], 'save'],
  ] as const)('sends an open that came while the file was written (%s) only once the save is over: the save %s', async (_, outcome, chain, answer) => {
    const { doc, log, notices, state } = await setup([...chain]);
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    const running = later<SavedFile | null>();
    state.save = () => running.promise;
    const saving = doc.save();
    log.length = 0;
    doc.openPath('/p/c.jpg', '/p/c.jpg');
    if (answer) doc.ask!(answer);
    await settle();
    expect([log, doc.photo?.path, doc.saving]).toEqual([[], '/p/a.jpg', true]);
    if (outcome === 'written') {
      running.resolve(written);
      expect(await saving).toBe(true);
      await settle();
      expect([log[0], doc.photo?.path]).toEqual(['open /p/c.jpg', '/p/c.jpg']);
      return;
    }
    running.reject('No space left on device (os error 28)');
    expect(await saving).toBe(false);
    await settle();
    expect([log, doc.ask, doc.photo?.path, doc.dirty, notices.error]).toEqual([
      [],
      null,
      '/p/a.jpg',
      chain.length > 0,
      'errSave: No space left on device (os error 28)',
    ]);
    // Nothing of the dropped open is left: a later save that writes its file opens nothing.
    state.save = () => Promise.resolve(written);
    expect(await doc.save()).toBe(true);
    await settle();
    expect([log.filter((l) => l.startsWith('open')), doc.photo?.path]).toEqual([[], '/p/a.jpg']);
  });

  // What a wish waiting for a save does once it is over, for every way the save can end.
  it.each([
    ['run', 'written', false, 'run'],
    ['run', 'written', true, 'guard'],
    ['run', 'nothing', false, 'run'],
    ['run', 'nothing', true, 'guard'],
    ['run', 'failed', false, 'drop'],
    ['guard', 'written', false, 'guard'],
    ['guard', 'nothing', true, 'guard'],
    ['guard', 'failed', false, 'drop'],
    ['ifWritten', 'written', false, 'guard'],
    ['ifWritten', 'written', true, 'guard'],
    ['ifWritten', 'nothing', false, 'drop'],
    ['ifWritten', 'failed', false, 'drop'],
  ] as const)('a wish that goes on "%s" after a save that ended %s (changed since: %s) does "%s"', (then, end, changed, does) => {
    expect(afterSave(then as GoesOn, end as SaveEnd, changed)).toBe(does);
  });

  // A save writes the chain that was committed when it was pressed, over the photo it was for:
  // never a highlighted entry's preview, never what the last render happened to show, and an edit
  // made during its dialog stays unsaved.
  it.each([
    ['an entry highlighted in the picker', (doc: DocumentWorkflow) => doc.hover.preview('dust'), 'film(50)', false],
    ['an edit whose render still waits', (doc: DocumentWorkflow) => doc.editor.onParams({ amount: 70 }, false), 'film(70)', false],
    ['a drag not yet let go', (doc: DocumentWorkflow) => doc.editor.onParams({ amount: 80 }, true), 'film(80)', false],
  ] as const)('writes the committed chain with %s', async (_, before, chain, dirty) => {
    const { doc, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    doc.editor.onParams({ amount: 50 }, false);
    await settle();
    // Renders that never answer: the engine's chain is whatever was last sent, if anything.
    state.render = () => new Promise<PreviewFrame>(() => {});
    before(doc);
    expect(await doc.save()).toBe(true);
    expect(state.sent).toEqual([`${chain} over /p/a.jpg`]);
    expect(doc.dirty).toBe(dirty);
    doc.hover.clear();
  });

  it('writes the chain of the moment Save was pressed: an undo or an edit during its dialog stays unsaved', async () => {
    const { doc, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    doc.editor.onParams({ amount: 50 }, false);
    for (const during of [() => doc.editor.undo(), () => doc.editor.onParams({ amount: 60 }, false)]) {
      const dialog = later<void>();
      state.dialog = dialog.promise;
      const saving = doc.save();
      during();
      dialog.resolve();
      expect(await saving).toBe(true);
      expect([state.sent.at(-1), doc.dirty]).toEqual(['film(50) over /p/a.jpg', true]);
      state.dialog = null;
      doc.editor.onParams({ amount: 50 }, false);
    }
    await doc.saveCompareFrame(0.5);
    expect(state.sent.at(-1)).toBe('film(50) over /p/a.jpg');
  });

  // Save pressed while a photo opens is for that photo: it waits for it, suggests its name and
  // writes it; no other photo opens meanwhile. An open that fails leaves nothing to save.
  it.each([
    ['opens', true],
    ['fails to open', false],
  ] as const)('waits with a save pressed while a dropped photo %s', async (_, opens) => {
    const { doc, log, notices, state } = await setup([]);
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    const decoding = later<OpenedPhoto | null>();
    state.open = () => decoding.promise;
    doc.openPath('/p/b.jpg', '/p/b.jpg');
    log.length = 0;
    const saving = doc.save();
    await settle();
    expect([log, doc.savePhase, doc.opensRefused]).toEqual([[], 'opening', true]);
    doc.openPath('/p/c.jpg', '/p/c.jpg');
    await settle();
    expect(log).toEqual([]);
    if (opens) decoding.resolve({ ...photoOf('/p/b.jpg') });
    else decoding.reject('damaged');
    expect(await saving).toBe(opens);
    expect(log.filter((l) => l.startsWith('save') || l.startsWith('open'))).toEqual(opens ? ['save 93 b_copy.jpg /last/ null'] : []);
    expect(state.sent).toEqual(opens ? ['- over /p/b.jpg'] : []);
    expect([doc.photo?.path, doc.saving, notices.error]).toEqual(opens ? ['/p/b.jpg', false, null] : [undefined, false, 'errOpen: damaged']);
  });

  it('takes the close over a question that was up when it came: that question\'s answer opens nothing', async () => {
    const { doc, log, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    const running = later<SavedFile | null>();
    state.save = () => running.promise;
    const saving = doc.save();
    doc.openPath('/p/c.jpg', '/p/c.jpg');
    const stale = doc.ask!;
    const destroyed: string[] = [];
    doc.requestClose(() => destroyed.push('destroy'));
    expect(doc.ask).toBe(null);
    stale('drop');
    running.resolve(written);
    await saving;
    await settle();
    expect([destroyed, log.filter((l) => l.startsWith('open'))]).toEqual([['destroy'], ['open /p/a.jpg']]);
  });

  it('forgets a close dropped by a failed save: a later save that writes its file keeps the window', async () => {
    const { doc, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    const running = later<SavedFile | null>();
    state.save = () => running.promise;
    const saving = doc.save();
    const destroyed: string[] = [];
    doc.requestClose(() => destroyed.push('destroy'));
    running.reject('disk full');
    await saving;
    await settle();
    state.save = () => Promise.resolve(written);
    expect(await doc.save()).toBe(true);
    await settle();
    expect([destroyed, doc.closing, doc.ask]).toEqual([[], false, null]);
  });

  it.each([
    ['written', true],
    ['failed', false],
  ] as const)('asks about the unsaved result once a comparison frame a close waited for is %s: %s', async (_, asked) => {
    const { doc, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    const running = later<SavedFile | null>();
    state.save = () => running.promise;
    const saving = doc.saveCompareFrame(0.5);
    const destroyed: string[] = [];
    doc.requestClose(() => destroyed.push('destroy'));
    if (asked) running.resolve(written);
    else running.reject('disk full');
    await saving;
    await settle();
    expect([doc.ask !== null, doc.dirty]).toEqual([asked, true]);
    if (asked) doc.ask!('drop');
    expect(destroyed).toEqual(asked ? ['destroy'] : []);
  });

  it('asks again about an open granted while the file was written when an edit came after it', async () => {
    const { doc, log, state } = await setup([]);
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    doc.editor.onFilter('film');
    const running = later<SavedFile | null>();
    state.save = () => running.promise;
    const saving = doc.save();
    doc.openPath('/p/c.jpg', '/p/c.jpg');
    doc.ask!('drop');
    doc.editor.onParams({ amount: 50 }, false);
    running.resolve(written);
    await saving;
    await settle();
    expect([doc.ask !== null, doc.photo?.path, doc.dirty]).toEqual([true, '/p/a.jpg', true]);
    expect(log).not.toContain('open /p/c.jpg');
  });

  it('takes one answer for each question: a second one, or one for a replaced question, does nothing', async () => {
    const { doc, log } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    log.length = 0;
    doc.openPath('/p/b.jpg', '/p/b.jpg');
    const replaced = doc.ask!;
    doc.openPath('/p/c.jpg', '/p/c.jpg');
    const answer = doc.ask!;
    replaced('drop');
    expect(doc.ask).toBe(answer);
    answer('drop');
    answer('drop');
    await settle();
    expect(log.filter((l) => l.startsWith('open'))).toEqual(['open /p/c.jpg']);
  });

  it('clears the unsaved mark only when no edit came in while the file was written', async () => {
    const { doc, log, notices, state } = await setup();
    doc.openPath('/p/IMG_0042.HEIC', '/p/IMG_0042.HEIC');
    await settle();
    doc.exportEdge = 3840;
    const reply = later<SavedFile | null>();
    state.save = () => reply.promise;
    const saving = doc.save();
    expect(doc.saving).toBe(true);
    expect(await doc.save()).toBe(false);
    doc.editor.onParams({ amount: 50 }, false);
    reply.resolve({ path: '/out/new/x.jpg', bytes: 3 * 1048576, ms: 40 });
    expect(await saving).toBe(true);
    expect(log).toContain('save 93 IMG_0042_film_3840.jpg /last/ 3840');
    expect([doc.dirty, doc.saving, doc.saveDir]).toEqual([true, false, '/out/new/']);
    expect(notices.notice).toBe('saved{"name":"x.jpg","mb":"3.0","ms":40}');

    state.save = () => Promise.resolve({ path: '/out/y.jpg', bytes: 1, ms: 1 });
    expect(await doc.save()).toBe(true);
    expect(doc.dirty).toBe(false);
  });

  it('saves a comparison frame without touching the unsaved mark, and reports failed saves', async () => {
    const { doc, log, notices, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    await doc.saveCompareFrame(0.25);
    expect(log).toContain('compare 93 a_film_compare.jpg 0.25');
    expect(doc.dirty).toBe(true);
    state.save = () => Promise.reject('disk full');
    expect(await doc.save()).toBe(false);
    expect([notices.error, doc.dirty, doc.saving]).toEqual(['errSave: disk full', true, false]);
  });

  it.each([
    ['cancelled', () => Promise.resolve(null)],
    ['failed', () => Promise.reject('disk full')],
    ['written', () => Promise.resolve({ path: '/out/a.jpg', bytes: 1, ms: 1 })],
  ] as const)('gives the focus back once a %s save is over, from either save button', async (_, reply) => {
    const { doc, focus, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    focus.length = 0;
    const dialog = later<SavedFile | null>();
    state.save = () => dialog.promise;
    const saving = doc.save();
    expect(focus).toEqual(['hold']);
    // A second request while the first runs notes nothing.
    await doc.saveCompareFrame(0.5);
    expect(focus).toEqual(['hold']);
    reply().then(dialog.resolve, dialog.reject);
    await saving;
    await settle();
    expect(focus).toEqual(['hold', 'back']);

    state.save = reply;
    await doc.saveCompareFrame(0.5);
    await settle();
    expect(focus).toEqual(['hold', 'back', 'hold', 'back']);
  });

  it('places the focus once an open is over and the page shows its photo, or none after a failure', async () => {
    const { doc, focus, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    expect(focus).toEqual(['hold']);
    await settle();
    expect(focus).toEqual(['hold', 'back']);
    state.open = () => Promise.reject('damaged');
    doc.openPath('/p/b.jpg', '/p/b.jpg');
    doc.ask!('drop');
    await settle();
    expect(focus).toEqual(['hold', 'back', 'hold', 'back without a photo']);
  });

  it('after a failed open shows no photo, keeps the chain, clears undo and closes the image', async () => {
    const { doc, log, notices, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    doc.editor.onParams({ amount: 50 }, false);
    await settle();
    expect(doc.editor.canUndo).toBe(true);
    state.open = () => Promise.reject('unsupported format: not a JPEG, PNG, TIFF or HEIC file');
    doc.openFromDialog();
    doc.ask!('drop');
    await settle();
    expect([doc.photo, doc.result, doc.source, doc.dirty, doc.editor.canUndo]).toEqual([null, null, null, false, false]);
    expect(doc.editor.chain.map((s) => s.filter)).toEqual(['film']);
    expect(log).toContain('close');
    expect(notices.error).toBe('errOpen: unsupported format: not a JPEG, PNG, TIFF or HEIC file');
  });

  it('keeps the open photo, its edits and its history when a dialog refuses a name that is not text', async () => {
    const { doc, log, notices, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    doc.editor.onParams({ amount: 50 }, false);
    await settle();
    const shown = doc.result;
    log.length = 0;
    state.open = () => Promise.reject(NAME_NOT_TEXT);
    doc.openFromDialog();
    doc.ask!('drop');
    await settle();
    expect([doc.photo?.path, doc.result, doc.dirty, doc.editor.canUndo]).toEqual(['/p/a.jpg', shown, true, true]);
    expect(log).toEqual(['pick']);
    expect(notices.error).toBe(`errOpen: nameNotText`);
    // The save dialog's refusal fails the save: nothing is written and the result stays unsaved.
    state.save = () => Promise.reject(NAME_NOT_TEXT);
    expect(await doc.save()).toBe(false);
    expect([notices.error, doc.dirty, doc.photo?.path]).toEqual([`errSave: nameNotText`, true, '/p/a.jpg']);
  });

  it('lets only the newest of waiting result renders through and shows a failure only when none waits', async () => {
    const { doc, log, notices, state } = await setup();
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    log.length = 0;
    const first = later<PreviewFrame>();
    const base = state.render;
    state.render = (steps, which, tier, marks) => {
      log.push(`render ${which} ${tier} ${marks} ${steps[0].params.amount}`);
      return log.length === 1 ? first.promise : Promise.resolve(frame(99));
    };
    for (const v of [20, 30, 40]) doc.editor.onParams({ amount: v }, true);
    expect(doc.busy).toBe(true);
    first.reject('gone');
    await settle();
    // The failed render had a newer one waiting: no error; the draft of the first and last values ran.
    expect(log).toEqual(['render result draft 0 20', 'render result draft 0 40']);
    expect([notices.error, doc.result?.version, doc.busy]).toEqual([null, 99, false]);
    state.render = () => Promise.reject('engine busy');
    await doc.renderResult('fit');
    expect(notices.error).toBe('errRender: engine busy');
    expect(doc.result?.version).toBe(99);
    state.render = base;
  });

  it('sends the preview size only on a change of more than 10 %, and marks only result regions', async () => {
    const pane = { w: 1000, h: 1000 };
    const { doc, log } = await setup(['film'], pane);
    doc.openPath('/p/a.jpg', '/p/a.jpg');
    await settle();
    log.length = 0;
    Object.assign(pane, { w: 1100, h: 1050 });
    await doc.syncPreviewSize();
    expect(log).toEqual([]);
    Object.assign(pane, { w: 1900, h: 1000 });
    await doc.syncPreviewSize();
    expect(log.slice(0, 2)).toEqual(['size 2048', 'render source fit 0 film']);

    doc.toggleMarks('over');
    doc.toggleMarks('both');
    expect(doc.marks).toBe(0);
    doc.toggleMarks('both');
    await settle();
    log.length = 0;
    await doc.renderRegion({ x: 0, y: 0, w: 10, h: 10 }, 10, 10, 'source');
    await doc.renderRegion({ x: 0, y: 0, w: 10, h: 10 }, 10, 10, 'result');
    expect(log).toEqual(['region source 0', 'region result 3']);
  });

  it('holds a save behind the replace question until it is answered', async () => {
    const { doc } = await setup();
    const answer = doc.confirmReplace('/out/taken.jpg');
    expect([doc.questionOpen, doc.replaceAsk?.name]).toEqual([true, 'taken.jpg']);
    doc.replaceAsk!.answer(false);
    expect(await answer).toBe(false);
    expect(doc.questionOpen).toBe(false);
  });

  it('asks nothing when the chosen name is the open photo, whose save the native side refuses', async () => {
    const { doc } = await setup();
    doc.openPath('/photos/a.jpg', '/photos/a.jpg');
    await settle();
    expect(doc.photo?.path).toBe('/photos/a.jpg');
    expect(await doc.confirmReplace('/photos/a.jpg')).toBe(true);
    expect(doc.questionOpen).toBe(false);
  });

  it('shows the catalogue failure and keeps an empty chain', async () => {
    const fake = fakeBackend();
    fake.be.schema = () => Promise.reject('no catalogue');
    const notices = new Notices(t);
    const doc = new DocumentWorkflow(
      { t, notices, paneSize: () => null, pixelRatio: () => 1, opened: () => {}, holdFocus: () => () => {} },
      defaultPrefs(),
    );
    const stored = { ...defaultPrefs(), chain: [{ filter: 'film', v: 1, values: { amount: 40 } }], active: 0, quality: 70 };
    await doc.start(fake.be, stored);
    expect([doc.catalogueFailed, doc.editor.chain, notices.error]).toEqual([true, [], 'errRender: no catalogue']);
    // The stored chain is written back as it was, with the save settings as they now stand.
    expect(doc.prefs).toMatchObject({ chain: stored.chain, active: 0, quality: defaultPrefs().quality });
  });

  it('gives its share of the preferences once started: the chain, its active step and the save settings', async () => {
    const fake = fakeBackend();
    const doc = new DocumentWorkflow(
      { t, notices: new Notices(t), paneSize: () => null, pixelRatio: () => 1, opened: () => {}, holdFocus: () => () => {} },
      { ...defaultPrefs(), quality: 80, exportEdge: 2048, saveDir: '/out/' },
    );
    expect(doc.started).toBe(false);
    await doc.start(fake.be, { ...defaultPrefs(), chain: [{ filter: 'dust', v: 1, values: { amount: 30 } }] });
    expect(doc.started).toBe(true);
    doc.editor.onStepSelect(1);
    doc.quality = 55;
    expect(doc.prefs).toEqual({
      chain: [{ filter: 'dust', v: 1, values: { amount: 30 } }],
      filter: 'dust',
      params: { dust: { v: 1, values: { amount: 30 } } },
      active: 1,
      quality: 55,
      exportEdge: 2048,
      saveDir: '/out/',
    });
  });
});
