import { describe, expect, it } from 'vitest';
import { refocusTarget, successor, type FocusNote, type FocusPage } from './focus';

// Controls are named; the page after the action is the set of names that can take the focus, the
// controls left in each group, and the controls that stand-in selectors find, in page order.
interface After {
  can: string[];
  groups?: Record<string, string[]>;
  found?: Record<string, string[]>;
}
const pageOf = (a: After): FocusPage<string> => ({
  canTake: (e) => a.can.includes(e),
  inGroup: (g) => a.groups?.[g] ?? [],
  first: (sel) => (a.found?.[sel] ?? []).find((e) => a.can.includes(e)) ?? null,
});
const note = (n: Partial<FocusNote<string>> & { el: string }): FocusNote<string> => ({
  group: null,
  place: 0,
  standIns: '',
  after: [],
  before: [],
  ...n,
});

describe('where the focus goes when its control goes away', () => {
  const rows = note({ el: 'row2', group: 'steps', place: 2, standIns: '+, picker', after: ['picker', 'undo'], before: ['row1', 'row0'] });
  const undo = note({ el: 'undo', group: 'pickrow', place: 2, after: ['redo', 'slider'], before: ['presets', 'picker'] });
  const redo = note({ el: 'redo', group: 'pickrow', place: 3, after: ['slider'], before: ['undo', 'presets', 'picker'] });
  const stand = { '+, picker': ['+', 'picker'] };
  it.each<[string, FocusNote<string>, After, string | null]>([
    ['the control itself while it can hold it', rows, { can: ['row2', 'row1'], groups: { steps: ['row0', 'row1', 'row2'] } }, 'row2'],
    ['a deleted last row: the row before', rows, { can: ['row0', 'row1', 'picker'], groups: { steps: ['row0', 'row1'] } }, 'row1'],
    [
      'a deleted middle row: the row now at its place',
      note({ el: 'row1', group: 'steps', place: 1 }),
      { can: ['row0', 'row2'], groups: { steps: ['row0', 'row2'] } },
      'row2',
    ],
    ['the list gone: the chain\'s "+"', rows, { can: ['+', 'picker'], found: stand }, '+'],
    ['the list and "+" gone: the picker', rows, { can: ['picker', 'undo'], found: stand }, 'picker'],
    ['Undo disabled: Redo', undo, { can: ['picker', 'presets', 'redo'], groups: { pickrow: ['picker', 'presets', 'undo', 'redo'] } }, 'redo'],
    ['Redo disabled: Undo', redo, { can: ['picker', 'presets', 'undo'], groups: { pickrow: ['picker', 'presets', 'undo', 'redo'] } }, 'undo'],
    [
      'Undo disabled with the presets button: still Redo',
      note({ el: 'undo', group: 'pickrow', place: 1 }),
      { can: ['picker', 'redo'], groups: { pickrow: ['picker', 'presets', 'undo', 'redo'] } },
      'redo',
    ],
    ['a group with nothing left and no stand-ins: the next enabled control', undo, { can: ['slider', 'picker'] }, 'slider'],
    ['nothing after it: the nearest before', redo, { can: ['picker'] }, 'picker'],
    ['stand-ins that cannot take it: the next control', rows, { can: ['undo'], found: stand }, 'undo'],
    ['nothing anywhere (a dialog covers the page)', rows, { can: [] }, null],
  ])('%s', (_, n, after, want) => {
    expect(successor(n, pageOf(after))).toBe(want);
  });
});

describe('placing the focus once an action is over', () => {
  const n = note({ el: 'from', after: ['next'], before: ['prev'] });
  it.each<[string, string | null, string[], string | null]>([
    ['back from the body, where a system dialog left it', 'body', ['from', 'next'], 'from'],
    ['back from nowhere', null, ['from'], 'from'],
    ['nothing to do while the control still holds it', 'from', ['from'], null],
    ['on from a disabled control that still counts as focused', 'from', ['next'], 'next'],
    ['on from a control that is gone', 'body', ['next', 'prev'], 'next'],
    ['not from another control the action or the user moved it to', 'other', ['next'], null],
    ['nowhere when the page is behind a dialog', 'body', [], null],
  ])('%s', (_, now, can, want) => {
    expect(refocusTarget(n, now, 'body', pageOf({ can }))).toBe(want);
  });
});
