import { describe, expect, it } from 'vitest';
import { ChainEditor } from './editor.svelte';
import { oneSliderSchema as schema } from './testing';
import type { Step, Tier } from './types';

const catalogue = new Map(['basic', 'film', 'vignette', 'dust'].map((id) => [id, schema(id)]));
const step = (filter: string, amount = 10): Step => ({ filter, params: { amount } });

function setup(chain: Step[] = [], active = 0, photo = true) {
  const log = { renders: [] as Tier[], dirty: [] as boolean[], hoverCleared: 0 };
  const editor = new ChainEditor({
    schemaOf: (id) => catalogue.get(id),
    hasPhoto: () => photo,
    setDirty: (d) => log.dirty.push(d),
    clearHover: () => log.hoverCleared++,
    render: (t) => log.renders.push(t),
  });
  editor.chain = chain;
  editor.active = active;
  return { editor, log };
}
const ids = (e: ChainEditor) => e.chain.map((s) => s.filter);

describe('ChainEditor', () => {
  it('makes one history entry per slider drag; undo brings back the value before it', () => {
    const { editor, log } = setup([step('basic', 10)]);
    for (const v of [20, 30]) editor.onParams({ amount: v }, true);
    expect(editor.canUndo).toBe(false);
    editor.onParams({ amount: 40 }, false);
    expect(log.renders).toEqual(['draft', 'draft', 'fit']);
    expect(editor.history.past).toHaveLength(1);
    editor.undo();
    expect(editor.chain[0].params.amount).toBe(10);
    editor.redo();
    expect(editor.chain[0].params.amount).toBe(40);
  });

  it('resets the active step when its own filter is picked again, as one undoable step', () => {
    const { editor } = setup([step('basic', 55)]);
    editor.onFilter('basic');
    expect(editor.chain).toEqual([step('basic', 10)]);
    expect(editor.canUndo).toBe(true);
    editor.onFilter('basic');
    expect(editor.history.past).toHaveLength(1);
  });

  it('appends in the adding state and refuses a ninth step without a history entry', () => {
    const eight = Array.from({ length: 8 }, () => step('dust'));
    const { editor, log } = setup(eight, 8);
    editor.onFilter('film');
    expect(editor.chain).toHaveLength(8);
    expect(editor.canUndo).toBe(false);
    expect(log.renders).toEqual(['fit']);
    const small = setup([step('basic')], 1).editor;
    small.onFilter('film');
    expect(ids(small)).toEqual(['basic', 'film']);
    expect(small.active).toBe(1);
  });

  it('removes the only step: empty chain, active 0, not dirty', () => {
    const { editor, log } = setup([step('basic')]);
    editor.onFilter(null);
    expect(editor.chain).toEqual([]);
    expect(editor.active).toBe(0);
    expect(log.dirty.at(-1)).toBe(false);
  });

  it('cancels an add without a history entry', () => {
    const { editor, log } = setup([step('basic'), step('film')], 2);
    editor.onFilter(null);
    expect(editor.active).toBe(1);
    expect(editor.canUndo).toBe(false);
    expect(log.renders).toEqual(['fit']);
    expect(log.hoverCleared).toBe(1);
  });

  it.each([
    // chain, active, removed, active after, remaining
    [['basic', 'film', 'dust'], 2, 0, 1, ['film', 'dust']],
    [['basic', 'film', 'dust'], 2, 2, 1, ['basic', 'film']],
    [['basic', 'film', 'dust'], 3, 1, 1, ['basic', 'dust']],
  ])('removing from %j with %d active', (chain, active, removed, want, rest) => {
    const { editor } = setup(chain.map((f) => step(f)), active);
    editor.onStepRemove(removed);
    expect(editor.active).toBe(want);
    expect(ids(editor)).toEqual(rest);
  });

  it('gives back the active index with undo', () => {
    const { editor } = setup([step('basic'), step('film'), step('dust')], 2);
    editor.onStepRemove(0);
    editor.undo();
    expect(ids(editor)).toEqual(['basic', 'film', 'dust']);
    expect(editor.active).toBe(2);
  });

  it('moves steps and follows the active one', () => {
    const { editor } = setup([step('basic'), step('film'), step('dust')], 1);
    editor.onStepMove(0, 2);
    expect(ids(editor)).toEqual(['film', 'dust', 'basic']);
    expect(editor.active).toBe(0);
    editor.onStepMove(1, 1);
    expect(editor.history.past).toHaveLength(1);
  });

  it('never records selections, and ignores parameter edits in the adding state', () => {
    const { editor, log } = setup([step('basic')], 0);
    editor.onStepSelect(1);
    expect(editor.active).toBe(1);
    editor.onParams({ amount: 99 }, false);
    editor.onStepSelect(7);
    expect(editor.active).toBe(1);
    expect(editor.canUndo).toBe(false);
    expect(log.renders).toEqual([]);
  });

  it('applies a user preset of a known filter, normalised; ignores an unknown one', () => {
    const { editor } = setup([step('basic')], 0);
    editor.onPreset({ filter: 'film', values: { amount: 500, extra: 1 } });
    expect(editor.chain).toEqual([{ filter: 'film', params: { amount: 100 } }]);
    editor.onPreset({ filter: 'gone', values: {} });
    expect(ids(editor)).toEqual(['film']);
  });

  it('remembers the user preset chosen for a step while its values stay, through undo and redo', () => {
    const { editor } = setup([step('basic')], 0);
    editor.onPreset({ id: 'z', filter: 'film', values: { amount: 40 } });
    expect(editor.chain[0].preset).toBe('z');
    // Another preset of the same values: chosen now, and no edit of its own.
    editor.onPreset({ id: 'a', filter: 'film', values: { amount: 40 } });
    expect([editor.chain[0].preset, editor.history.past.length]).toEqual(['a', 1]);
    // The same values again (Reset at the defaults) keep the choice; others drop it.
    editor.onParams({ amount: 40 }, false);
    expect(editor.chain[0].preset).toBe('a');
    editor.onParams({ amount: 41 }, false);
    expect(editor.chain[0].preset).toBeUndefined();
    editor.undo();
    expect(editor.chain[0]).toEqual({ filter: 'film', params: { amount: 40 }, preset: 'a' });
    editor.undo();
    expect(editor.chain[0]).toEqual(step('basic'));
    editor.redo();
    expect(editor.chain[0].preset).toBe('a');
    // Saving the values as a preset chooses it, without an edit.
    editor.notePreset('s');
    expect([editor.chain[0].preset, editor.history.past.length, editor.canRedo]).toEqual(['s', 1, true]);
  });

  it('without a photo edits the chain but marks nothing unsaved and keeps nothing to undo', () => {
    const { editor, log } = setup([step('basic')], 0, false);
    editor.onParams({ amount: 20 }, true);
    editor.onParams({ amount: 30 }, false);
    editor.onPreset({ filter: 'film', values: {} });
    editor.onStepRemove(0);
    expect(editor.chain).toEqual([]);
    expect(log.dirty.every((d) => d === false)).toBe(true);
    expect([editor.canUndo, editor.canRedo, editor.history.past.length]).toEqual([false, false, 0]);
  });

  it('drops the drag baseline on reset', () => {
    const { editor } = setup([step('basic')]);
    editor.onParams({ amount: 20 }, true);
    editor.resetHistory();
    editor.onParams({ amount: 30 }, false);
    editor.undo();
    expect(editor.chain[0].params.amount).toBe(20);
  });

  it('restores a loaded chain with the active step on an entry', () => {
    const { editor } = setup();
    editor.load([step('basic'), step('film')], 5);
    expect(editor.active).toBe(1);
    editor.load([], 3);
    expect(editor.active).toBe(0);
  });
});
