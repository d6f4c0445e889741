import { describe, expect, it } from 'vitest';
import { followPointer, onListKey, placeBelow, placeNear, pointerMoved, watchDismiss, type DismissWindow } from './dropdown';

describe('placeBelow', () => {
  it('hangs 2 px under the row, as wide as it, and stops 12 px above the window bottom', () => {
    expect(placeBelow({ left: 40, bottom: 100, width: 300 }, 800)).toEqual({ left: 40, top: 102, width: 300, maxHeight: 688 });
  });
});

// A node tree just deep enough for `contains`.
class FakeNode {
  constructor(readonly parent: FakeNode | null = null) {}
  contains(other: unknown): boolean {
    for (let n = other as FakeNode | null; n; n = n.parent) if (n === this) return true;
    return false;
  }
}

function setup() {
  let dialog = false;
  const win = Object.assign(new EventTarget(), {
    document: { querySelector: (sel: string) => (dialog && sel === '[aria-modal="true"]' ? {} : null) },
  }) as unknown as DismissWindow & EventTarget;
  const popup = new FakeNode();
  const row = new FakeNode(popup);
  const button = new FakeNode();
  const log = { closed: 0, focused: 0, laterKeys: 0 };
  const stop = watchDismiss(win, {
    inside: () => [popup as unknown as Node, null, button as unknown as Node],
    button: () => ({ focus: () => log.focused++ }) as unknown as HTMLElement,
    close: () => log.closed++,
  });
  // Another window listener, added after the drop-down's, as the root's and the viewer's are.
  win.addEventListener('keydown', () => log.laterKeys++, true);
  const dispatch = (type: string, fields: Record<string, unknown> = {}) => {
    const e = new Event(type, { cancelable: true });
    for (const [k, v] of Object.entries(fields)) Object.defineProperty(e, k, { value: v });
    win.dispatchEvent(e);
    return e;
  };
  return { win, popup, row, button, log, stop, dispatch, setDialog: (on: boolean) => (dialog = on) };
}

describe('watchDismiss', () => {
  const outside = () => new FakeNode();
  const onPopup = (s: ReturnType<typeof setup>) => s.popup;
  const inPopup = (s: ReturnType<typeof setup>) => s.row;
  const onButton = (s: ReturnType<typeof setup>) => s.button;
  it.each([
    ['a press', 'outside', 1, 'pointerdown', outside],
    ['a press', 'on the popup', 0, 'pointerdown', onPopup],
    ['a press', 'inside the popup', 0, 'pointerdown', inPopup],
    ['a press', 'on the button', 0, 'pointerdown', onButton],
    ['a press', 'with no target', 1, 'pointerdown', () => null],
    // Tab, Shift+Tab or any other path: the focus on a control outside it.
    ['the focus', 'outside', 1, 'focusin', outside],
    ['the focus', 'on the popup', 0, 'focusin', onPopup],
    ['the focus', 'inside the popup', 0, 'focusin', inPopup],
    ['the focus', 'on the button', 0, 'focusin', onButton],
  ] as const)('%s %s closes it %i times', (_what, _where, closed, type, target) => {
    const s = setup();
    s.dispatch(type, { target: target(s) });
    expect(s.log.closed).toBe(closed);
  });

  it('stays open under a modal dialog that takes the focus, and closes once it has gone', () => {
    const s = setup();
    s.setDialog(true);
    s.dispatch('focusin', { target: new FakeNode() });
    expect(s.log.closed).toBe(0);
    s.setDialog(false);
    s.dispatch('focusin', { target: s.row });
    expect(s.log.closed).toBe(0);
    s.dispatch('focusin', { target: new FakeNode() });
    expect(s.log.closed).toBe(1);
  });

  it('closes on Escape, keeps the key from every other handler and gives the focus to the button', () => {
    const s = setup();
    const other = s.dispatch('keydown', { key: 'Enter' });
    expect(other.defaultPrevented).toBe(false);
    expect(s.log).toEqual({ closed: 0, focused: 0, laterKeys: 1 });
    const esc = s.dispatch('keydown', { key: 'Escape' });
    expect(esc.defaultPrevented).toBe(true);
    expect(s.log).toEqual({ closed: 1, focused: 1, laterKeys: 1 });
  });

  it('leaves Escape to a modal dialog over the page', () => {
    const s = setup();
    s.setDialog(true);
    const esc = s.dispatch('keydown', { key: 'Escape' });
    expect(esc.defaultPrevented).toBe(false);
    expect(s.log).toEqual({ closed: 0, focused: 0, laterKeys: 1 });
  });

  it('closes on a window resize, and hears nothing once stopped', () => {
    const s = setup();
    s.dispatch('resize');
    expect(s.log.closed).toBe(1);
    s.stop();
    s.dispatch('resize');
    s.dispatch('pointerdown', { target: new FakeNode() });
    s.dispatch('focusin', { target: new FakeNode() });
    s.dispatch('keydown', { key: 'Escape' });
    expect(s.log.closed).toBe(1);
    expect(s.log.laterKeys).toBe(1);
  });
});

describe('placeNear', () => {
  const row = (top: number) => ({ left: 12, top, bottom: top + 28, width: 200 });
  it.each([
    ['below where it fits there', row(100), 158, 1080, { left: 12, top: 130, width: 200, maxHeight: 940 }],
    ['above near the window bottom (a maximised 1080-p screen)', row(960), 158, 1080, { left: 12, bottom: 122, width: 200, maxHeight: 948 }],
    ['below when it fits there exactly', row(400), 158, 598, { left: 12, top: 430, width: 200, maxHeight: 158 }],
    ['above, scrolling, where neither side holds it but above has more room', row(200), 300, 300, { left: 12, bottom: 102, width: 200, maxHeight: 188 }],
    ['below, scrolling, where below has more room', row(60), 300, 300, { left: 12, top: 90, width: 200, maxHeight: 200 }],
  ])('%s', (_, r, wanted, windowHeight, spot) => {
    expect(placeNear(r, wanted, windowHeight)).toEqual(spot);
  });
});

describe('onListKey', () => {
  // What one key does to a list of five, as the calls it makes and whether it kept the key.
  function press(key: string, open: boolean, highlighted: number, extra: { code?: string; keyCode?: number } = {}) {
    const calls: string[] = [];
    let kept = 0;
    const e = {
      key,
      code: extra.code ?? '',
      keyCode: extra.keyCode,
      preventDefault: () => kept++,
      stopPropagation: () => kept++,
    };
    onListKey(e, {
      open,
      highlighted,
      count: 5,
      show: () => calls.push('show'),
      close: () => calls.push('close'),
      moveTo: (i) => calls.push(`move ${i}`),
      choose: (i) => calls.push(`choose ${i}`),
    });
    return { calls, kept: kept === 2 ? true : kept === 0 ? false : 'half' };
  }

  it.each([
    // closed: the opening keys open, others pass by
    ['ArrowDown', false, 2, ['show'], true],
    ['ArrowUp', false, 2, ['show'], true],
    ['Enter', false, 2, ['show'], true],
    [' ', false, 2, ['show'], true],
    ['Home', false, 2, [], false],
    ['Escape', false, 2, [], false],
    ['Tab', false, 2, [], false],
    // open: moves stay inside the list
    ['ArrowDown', true, 2, ['move 3'], true],
    ['ArrowDown', true, 4, ['move 4'], true],
    ['ArrowUp', true, 2, ['move 1'], true],
    ['ArrowUp', true, 0, ['move 0'], true],
    ['Home', true, 3, ['move 0'], true],
    ['End', true, 1, ['move 4'], true],
    // nothing highlighted yet: the moves start from the top
    ['ArrowDown', true, -1, ['move 1'], true],
    ['ArrowUp', true, -1, ['move 0'], true],
    ['Enter', true, 3, ['choose 3'], true],
    [' ', true, -1, ['choose -1'], true],
    ['a', true, 3, [], false],
    // Tab moves the focus, whose leaving closes the list
    ['Tab', true, 3, [], false],
  ] as const)('%j (open %s, at %i) → %j, kept %s', (key, open, at, calls, kept) => {
    expect(press(key, open, at)).toEqual({ calls, kept });
  });

  it('leaves the Shift+Tab that WebKitGTK reports as Unidentified to the page, which moves the focus', () => {
    expect(press('Unidentified', true, 0, { code: 'Tab' })).toEqual({ calls: [], kept: false });
    expect(press('Unidentified', true, 0, { keyCode: 9 })).toEqual({ calls: [], kept: false });
  });

  it('keeps an empty list at -1', () => {
    const calls: number[] = [];
    for (const key of ['ArrowDown', 'ArrowUp', 'Home', 'End'])
      onListKey(
        { key, preventDefault: () => {}, stopPropagation: () => {} },
        { open: true, highlighted: -1, count: 0, show: () => {}, close: () => {}, moveTo: (i) => calls.push(i), choose: () => {} },
      );
    expect(calls).toEqual([-1, -1, -1, -1]);
  });
});

describe('pointerMoved', () => {
  it('tells a move of the pointer from a list appearing or scrolling under it', () => {
    const win = new EventTarget();
    followPointer(win);
    followPointer(win);
    const move = (x: number, y: number) => {
      const e = Object.assign(new Event('pointermove'), { clientX: x, clientY: y });
      win.dispatchEvent(e);
      return pointerMoved(win, e);
    };
    // The first move the window sees, then moves and the one at the same place (WebKit's after a scroll).
    expect([move(10, 10), move(10, 12), move(10, 12), move(11, 12), move(11, 12)]).toEqual([true, true, false, true, false]);
    // An event the window never passed on (Chromium's boundary events carry no move).
    expect(pointerMoved(win, new Event('pointerover'))).toBe(false);
    expect(pointerMoved(new EventTarget(), new Event('pointermove'))).toBe(false);
  });
});
