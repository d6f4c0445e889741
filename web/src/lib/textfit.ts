// Whether a text fits its box on one line. Measured against the content box, since a box may keep
// part of its padding for a mark drawn over it (the picker's arrow), and the engines disagree on
// whether their scroll width counts that padding.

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
