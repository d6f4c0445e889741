// Long texts shown a piece at a time, so a dialog appears at once and fills in over a few frames.

/**
 * Splits a text into pieces of about `size` characters that end just after a line break (the last
 * piece excepted), so each piece can be a block of its own without changing what is shown. A line
 * longer than `size` stays whole. The pieces joined give the text back.
 */
export function textChunks(text: string, size: number): string[] {
  const out: string[] = [];
  let start = 0;
  while (start < text.length) {
    if (text.length - start <= size) {
      out.push(text.slice(start));
      break;
    }
    let end = text.lastIndexOf('\n', start + size - 1);
    if (end < start) end = text.indexOf('\n', start + size);
    if (end < 0) {
      out.push(text.slice(start));
      break;
    }
    out.push(text.slice(start, end + 1));
    start = end + 1;
  }
  return out;
}

/** How many pieces the next frame adds: more while frames stay short, fewer when one ran long. */
export function nextBatch(batch: number, frameMs: number): number {
  if (frameMs < 24) return Math.min(batch * 2, 64);
  if (frameMs > 50) return Math.max(1, Math.floor(batch / 2));
  return batch;
}
