// Whether a text fits its box on one line, and how it is shortened where it would need more lines
// than the box shows. Measured against the content box, since a box may keep part of its padding
// for a mark drawn over it (the picker's arrow), and the engines disagree on whether their scroll
// width counts that padding.

/** The paddings as a computed style gives them. */
export interface Paddings {
  paddingLeft: string;
  paddingRight: string;
}

/** The width left to the text: the client width less both paddings. */
export function contentWidth(clientWidth: number, style: Paddings): number {
  return clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0);
}

/** Whether a one-line text this wide needs a second line; half a pixel is left to rounding. */
export function needsSecondLine(textWidth: number, room: number): boolean {
  return textWidth > room + 0.5;
}

/**
 * How far a text's glyphs reach above and below its baseline (accents over capitals, marks below
 * the line), and the font's own ascent and descent, which place the baseline in its line.
 */
export interface Ink {
  ascent: number;
  descent: number;
  fontAscent: number;
  fontDescent: number;
}

/**
 * Whether two lines of this pitch, centred in a box this high, show every glyph whole: the box
 * clips (a button always clips its content to its padding box in WebKitGTK).
 */
export function twoLinesHold(ink: Ink, pitch: number, box: number): boolean {
  const spare = (box - 2 * pitch) / 2;
  // The baseline lies as far into its line as the font's ascent exceeds its descent, from the middle.
  const above = spare + (pitch + ink.fontAscent - ink.fontDescent) / 2;
  const below = spare + (pitch - ink.fontAscent + ink.fontDescent) / 2;
  return ink.ascent <= above + 0.01 && ink.descent <= below + 0.01;
}

let canvas: CanvasRenderingContext2D | null | undefined;

/** The ink of a text in a font (a computed style's `font`), as the page draws it; none where the engine can't tell. */
export function inkOf(text: string, font: string): Ink | null {
  canvas ??= document.createElement('canvas').getContext('2d');
  if (!canvas) return null;
  canvas.font = font;
  const m = canvas.measureText(text);
  if (typeof m.fontBoundingBoxAscent !== 'number' || typeof m.actualBoundingBoxAscent !== 'number') return null;
  return { ascent: m.actualBoundingBoxAscent, descent: m.actualBoundingBoxDescent, fontAscent: m.fontBoundingBoxAscent, fontDescent: m.fontBoundingBoxDescent };
}

/** One piece of laid-out text, as a client rectangle of its range gives it. */
export interface Piece {
  top: number;
  bottom: number;
}

/**
 * The lines that a text's pieces lie on. A line's box is the font's height, which may be taller
 * than the line's pitch, so a piece begins a new line only when its middle lies below the first
 * piece of the line so far.
 */
export function lineCount(pieces: readonly Piece[]): number {
  const byMiddle = [...pieces].sort((a, b) => a.top + a.bottom - (b.top + b.bottom));
  let lines = 0;
  let bottom = -Infinity;
  for (const p of byMiddle) {
    if ((p.top + p.bottom) / 2 <= bottom) continue;
    lines++;
    bottom = p.bottom;
  }
  return lines;
}

export const ELLIPSIS = '\u2026';

/** The text's characters as a reader sees them, so a cut never splits a letter from its mark. */
function graphemes(text: string): string[] {
  if (typeof Intl.Segmenter === 'function') {
    return Array.from(new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text), (s) => s.segment);
  }
  return Array.from(text);
}

/**
 * The text as a box shows it: whole when `fits` takes it, else its longest start that fits with
 * "…" after it. Blanks and a middle dot just before the cut go, so that "Filter · Preset" cut at
 * the separator ends in the filter's name and "…". WebKitGTK draws no ellipsis for a line clamp,
 * so the page shortens the text itself.
 */
export function shorten(text: string, fits: (shown: string) => boolean): string {
  if (fits(text)) return text;
  const chars = graphemes(text);
  const cut = (n: number) => chars.slice(0, n).join('').replace(/[\s\u00b7]+$/u, '') + ELLIPSIS;
  // A longer start never takes fewer lines: the longest that fits lies where they stop fitting.
  let lo = 0;
  let hi = chars.length - 1;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (fits(cut(mid))) lo = mid;
    else hi = mid - 1;
  }
  return cut(lo);
}
