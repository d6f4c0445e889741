import { describe, expect, it } from 'vitest';
import { refocusTarget, roundFromLast, selectorsOf, successor, type FocusNote, type FocusPage } from './focus';

// Controls are named; the page after the action is the set of names that can take the focus, the
// controls left in each group, and the controls that each stand-in selector finds, in page order.
// A name starting with "x" removes something.
interface After {
  can: string[];
  groups?: Record<string, string[]>;
  found?: Record<string, string[]>;
}
const pageOf = (a: After): FocusPage<string> => ({
  canTake: (e) => a.can.includes(e),
  removes: (e) => e.startsWith('x'),
  inGroup: (g) => a.groups?.[g] ?? [],
  first: (sel) => (a.found?.[sel] ?? []).find((e) => a.can.includes(e)) ?? null,
});
const note = (n: Partial<FocusNote<string>> & { el: string }): FocusNote<string> => ({
  group: null,
  place: 0,
  standIns: [],
  after: [],
  before: [],
  ...n,
});

describe('where the focus goes when its control goes away', () => {
  const rows = note({ el: 'row2', group: 'steps', place: 2, standIns: ['+', 'picker'], after: ['picker', 'undo'], before: ['row1', 'row0'] });
  const undo = note({ el: 'undo', group: 'pickrow', place: 2, after: ['redo', 'slider'], before: ['presets', 'picker'] });
  const redo = note({ el: 'redo', group: 'pickrow', place: 3, after: ['slider'], before: ['undo', 'presets', 'picker'] });
  const stand = { '+': ['+'], picker: ['picker'] };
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
    // Recent photos: open and forget buttons in turn.
    [
      'a forgotten entry: the open button of the entry now at its place, not its forget button',
      note({ el: 'x1', group: 'recent', place: 3 }),
      { can: ['o0', 'x0', 'o2', 'x2'], groups: { recent: ['o0', 'x0', 'o2', 'x2'] } },
      'o2',
    ],
    [
      'the last entry forgotten: its open button, not the forget button before it',
      note({ el: 'x1', group: 'recent', place: 3 }),
      { can: ['o0', 'x0', 'o1'], groups: { recent: ['o0', 'x0', 'o1'] } },
      'o1',
    ],
    [
      'a group left with removers only: its stand-in',
      note({ el: 'o1', group: 'recent', place: 2, standIns: ['open'] }),
      { can: ['x0', 'open'], groups: { recent: ['x0'] }, found: { open: ['open'] } },
      'open',
    ],
    [
      'the last entry of the drop zone forgotten: the stand-in the group names first, not the first on the page',
      note({ el: 'x0', group: 'recent', place: 1, standIns: ['pickfile', 'open'] }),
      { can: ['open', 'pickfile'], found: { pickfile: ['pickfile'], open: ['open'] } },
      'pickfile',
    ],
    [
      'a stand-in that cannot take it: the next one named',
      note({ el: 'x0', group: 'recent', place: 1, standIns: ['pickfile', 'open'] }),
      { can: ['open'], found: { pickfile: ['pickfile'], open: ['open'] } },
      'open',
    ],
    [
      'a notice closed after a forget button: the nearest harmless control before it',
      note({ el: 'close', before: ['x2', 'o2', 'x1'] }),
      { can: ['x2', 'o2', 'x1'] },
      'o2',
    ],
    ['only removers left: none of them', note({ el: 'close', after: ['x0'], before: ['x1'] }), { can: ['x0', 'x1'] }, null],
  ])('%s', (_, n, after, want) => {
    expect(successor(n, pageOf(after))).toBe(want);
  });
});

describe('the stand-ins a group names', () => {
  it.each<[string, string[]]>([
    ['', []],
    ['button.picker', ['button.picker']],
    ['button.pickfile, button.openbtn', ['button.pickfile', 'button.openbtn']],
    ['.a:is(.b, .c), [data-x="1,2"] , .d', ['.a:is(.b, .c)', '[data-x="1,2"]', '.d']],
  ])('"%s"', (list, want) => {
    expect(selectorsOf(list)).toEqual(want);
  });
});

describe('placing the focus once an action is over', () => {
  const n = note({ el: 'from', after: ['next'], before: ['prev'] });
  it.each<[string, string | null, string | null, string[], string | null]>([
    ['back from the body, where a system dialog left it', 'body', null, ['from', 'next'], 'from'],
    ['back from nowhere', null, null, ['from'], 'from'],
    ['nothing to do while the control still holds it', 'from', null, ['from'], null],
    ['on from a disabled control that still counts as focused', 'from', null, ['next'], 'next'],
    ['on from a control that is gone', 'body', null, ['next', 'prev'], 'next'],
    ['not from another control the action or the user moved it to', 'other', null, ['next'], null],
    ['nowhere when the page is behind a dialog', 'body', null, [], null],
    ['back from where the rule put it meanwhile (a save button enabled again)', 'next', 'next', ['from', 'next'], 'from'],
    ['left where the rule put it while the control cannot take it', 'next', 'next', ['next'], null],
    ['not from where the rule put it once the user moved on', 'other', 'next', ['from', 'next', 'other'], null],
  ])('%s', (_, now, placed, can, want) => {
    expect(refocusTarget(n, now, 'body', placed, pageOf({ can }))).toBe(want);
  });
});

describe('Tab from the last control', () => {
  // Stand-ins for elements at document positions (children at position + 1); the page holds them all.
  const el = (at: number) =>
    ({
      at,
      contains: (o: { at: number }) => o.at === at || o.at === at + 1,
      compareDocumentPosition: (o: { at: number }) => (o.at > at ? 4 : 2) | (at === 0 ? 16 : 0),
    }) as unknown as HTMLElement;
  const [a, b, c] = [el(10), el(20), el(30)];
  it.each<[string, HTMLElement[], HTMLElement | null, HTMLElement | null]>([
    ['from the last: round to the first', [a, b, c], c, a],
    ['from inside the last: the first', [a, b, c], el(31), a],
    ['from after every control (a notice gone under it): the first', [a, b, c], el(40), a],
    ['from the only control: itself again', [a], a, a],
    ['from a control with another after it: the web view moves on', [a, b, c], b, null],
    ['from outside, a control after it: the web view moves on', [a, b, c], el(25), null],
    ['from the page itself: the web view starts at the first', [a, b, c], el(0), null],
    ['from nowhere', [a, b, c], null, null],
    ['no control at all', [], c, null],
  ])('%s', (_, list, from, want) => {
    expect(roundFromLast(list, from)).toBe(want);
  });
});
