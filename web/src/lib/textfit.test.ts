import { describe, expect, it } from 'vitest';
import { ELLIPSIS, contentWidth, lineCount, needsSecondLine, shorten, twoLinesHold } from './textfit';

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

describe('two lines inside a button that clips them', () => {
  // A 12 px font whose ascent is 11 px and descent 3 px (as WebKitGTK gives them), in the picker
  // button's 26 px: the ink of each text above and below its baseline.
  const font = { fontAscent: 11, fontDescent: 3 };
  it.each([
    ['capitals with accents ("É", "Ё") at a pitch of 12 px', 11, 3, 12, true],
    ['the same at a pitch of 13 px: the first line starts above the box', 11, 3, 13, false],
    ['descenders and marks below the line at 12 px', 10, 3, 12, true],
    ['stacked accents ("Ẫ") reaching past the font\'s ascent', 13, 3, 12, false],
    ['marks below reaching past its descent', 9, 4, 12, false],
    ['fractional metrics as Chromium gives them', 11.05, 2.7, 12, true, { fontAscent: 11.14, fontDescent: 2.83 }],
  ])('%s', (_, ascent, descent, pitch, holds, metrics = font) => {
    expect(twoLinesHold({ ascent, descent, ...metrics }, pitch, 26)).toBe(holds);
  });
});

describe('the lines of a laid-out text', () => {
  it.each([
    ['nothing laid out', [], 0],
    ['one piece', [[4, 19]], 1],
    // A line's box is the font's height (15 px here), taller than the 13 px pitch of the lines.
    ['two lines whose boxes overlap', [[4, 19], [17, 32]], 2],
    ['three lines, given out of order', [[30, 45], [4, 19], [17, 32]], 3],
    // A fallback font's piece sits a little higher or lower on the same line.
    ['pieces of two fonts on one line, then a second line', [[4, 19], [3, 20], [5, 18], [17, 32]], 2],
  ])('%s', (_, boxes, lines) => {
    expect(lineCount(boxes.map(([top, bottom]) => ({ top, bottom })))).toBe(lines);
  });
});

/**
 * A box that wraps like the picker button with two lines of `perLine` characters: words go whole
 * onto the next line where they fit, a word longer than a line breaks anywhere.
 */
function twoLines(perLine: number) {
  return (text: string): boolean => {
    let lines = 1;
    let used = 0;
    for (const word of text.split(' ')) {
      const need = used === 0 ? word.length : used + 1 + word.length;
      if (need <= perLine) {
        used = need;
        continue;
      }
      if (used > 0) lines++;
      used = word.length;
      while (used > perLine) {
        lines++;
        used -= perLine;
      }
    }
    return lines <= 2;
  };
}

describe('a name shortened with "…" where it needs a third line', () => {
  const names = ['Bleach bypass · Warm evening look for studio portraits', 'Хроматические аберрации · Мягкий портрет', 'Sepia'];

  it.each([
    ['Bleach bypass · Warm evening look for studio portraits', 22, 'Bleach bypass · Warm evening look for stud…'],
    ['Хроматические аберрации · Мягкий портрет', 20, 'Хроматические аберрации · Мягкий…'],
    ['Хроматические аберрации · Мягкий портрет', 40, 'Хроматические аберрации · Мягкий портрет'],
    // A cut at the separator ends with the filter's name, no dangling dot or blank.
    ['Хроматические аберрации · Мягкий портрет', 13, 'Хроматические аберрации…'],
    ['Bleach bypass · Warm', 7, 'Bleach bypass…'],
    // A word longer than both lines is cut inside.
    ['Bleach bypass · Warm', 6, 'Bleach bypas…'],
  ])('"%s" in two lines of %i characters: "%s"', (text, perLine, shown) => {
    expect(shorten(text, twoLines(perLine))).toBe(shown);
  });

  // Whatever the room: the whole name when it fits; otherwise a start of it and "…" that fits,
  // and no longer start would.
  it.each(names)('"%s" keeps the longest start that fits, in every room', (text) => {
    for (let perLine = 1; perLine <= text.length; perLine++) {
      const fits = twoLines(perLine);
      const shown = shorten(text, fits);
      if (fits(text)) {
        expect(shown).toBe(text);
        continue;
      }
      expect(shown.endsWith(ELLIPSIS)).toBe(true);
      const kept = shown.length - 1;
      expect(text.startsWith(shown.slice(0, kept))).toBe(true);
      expect(fits(shown) || kept === 0).toBe(true);
      // Every longer start, with the blanks and dot before its cut dropped, takes a third line.
      for (let n = kept + 1; n < text.length; n++) {
        const longer = text.slice(0, n).replace(/[ ·]+$/, '');
        if (longer.length > kept) expect(fits(longer + ELLIPSIS), `${perLine}: "${longer}…" fits too`).toBe(false);
      }
    }
  });

  it.each([
    // A family drawn as one sign is kept or dropped whole, never cut between its code points.
    ['ab\u{1F468}\u200D\u{1F469}\u200D\u{1F467}cd', 6, 'ab…'],
    ['ab\u{1F468}\u200D\u{1F469}\u200D\u{1F467}cd', 11, 'ab\u{1F468}\u200D\u{1F469}\u200D\u{1F467}…'],
    // A letter written with a combining mark keeps it.
    ['Мягки\u0306 портрет', 6, 'Мягк…'],
  ])('"%s" in %i code units: "%s"', (text, units, shown) => {
    expect(shorten(text, (s) => s.length <= units)).toBe(shown);
  });

  it('gives "…" alone when not even one character fits', () => {
    expect(shorten('Warm', (s) => s.length <= 1)).toBe(ELLIPSIS);
  });
});
