// Preview size: the pane's long side in device pixels, in steps of 256, within 1600..4096.

export const MIN_EDGE = 1600;
export const MAX_EDGE = 4096;

export function previewEdgeFor(w: number, h: number, ratio: number | undefined): number {
  const n = Math.max(w, h) * Math.max(1, ratio || 1);
  const edge = Math.ceil(n / 256) * 256;
  return Math.min(Math.max(edge, MIN_EDGE), MAX_EDGE);
}

/** Whether a new edge is worth sending: nothing sent yet, or a change of more than 10 %. */
export function shouldSendEdge(edge: number, sent: number): boolean {
  return sent <= 0 || Math.abs(edge - sent) > sent * 0.1;
}

/** Width of the fit tier of a photo for a preview edge; 0 without an edge. */
export function previewWidth(width: number, height: number, edge: number): number {
  if (edge <= 0) return 0;
  const long = Math.max(width, height);
  return long <= edge ? width : Math.round((width * edge) / long);
}

export type MarksToggle = 'over' | 'under' | 'both';

/** The clip marks after a toggle; "both" turns both on when neither was on, else both off. */
export function toggledMarks(over: boolean, under: boolean, which: MarksToggle): [boolean, boolean] {
  if (which === 'over') return [!over, under];
  if (which === 'under') return [over, !under];
  const on = !over && !under;
  return [on, on];
}
