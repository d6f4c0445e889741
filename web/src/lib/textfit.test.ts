import { describe, expect, it } from 'vitest';
import { contentWidth, needsSecondLine } from './textfit';

describe('one line or two', () => {
  // The picker button: 191 px inside its border, 8 px of padding before the text and 24 after it
  // for the arrow, so 159 px of room.
  const picker = { paddingLeft: '8px', paddingRight: '24px' };

  it('leaves both paddings out of the room', () => {
    expect(contentWidth(191, picker)).toBe(159);
    expect(contentWidth(120, { paddingLeft: '6.5px', paddingRight: '0px' })).toBe(113.5);
    expect(contentWidth(80, { paddingLeft: '', paddingRight: '' })).toBe(80);
  });

  it.each([
    // Names as wide as the room, or narrower, stay on one line; rounding may add a fraction.
    [120, false],
    [159, false],
    [159.4, false],
    // Wider ones, including those that reach only into the arrow's padding (up to 191 px), take two.
    [160, true],
    [175, true],
    [191, true],
    [320, true],
  ])('a text %s px wide in the picker button takes a second line: %s', (width, two) => {
    expect(needsSecondLine(width, contentWidth(191, picker))).toBe(two);
  });
});
