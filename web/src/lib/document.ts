// Small rules of the document: suggested file names, sizes in texts, error texts.
import { baseName } from './paths';
import { chainLabel } from './chain';
import type { Step } from './types';

/** Thrown when the page runs without the native half; the interface words it in its language. */
export const NO_BRIDGE = 'no-bridge';

export const EXPORT_EDGES = [3840, 2560, 2048, 1600, 1080] as const;

/** A byte count in megabytes with exactly one decimal. */
export function megabytes(bytes: number): string {
  return (bytes / 1048576).toFixed(1);
}

export function sizeSuffix(edge: number | null, width: number, height: number): string {
  return edge !== null && Math.max(width, height) > edge ? '_' + edge : '';
}

export interface NamedPhoto {
  name: string;
  width: number;
  height: number;
}

export function suggestedName(photo: NamedPhoto, chain: Step[], edge: number | null, compare = false): string {
  return (
    baseName(photo.name) +
    '_' +
    chainLabel(chain) +
    (compare ? '_compare' : '') +
    sizeSuffix(edge, photo.width, photo.height) +
    '.jpg'
  );
}

/** The message of a failure: an error object's message, anything else as text. */
/** The native side's refusal of a save onto the open photo's own file, said in the page's words. */
export const OPEN_PHOTO_KEPT = 'the open photo is never overwritten: choose another name';

/**
 * The native side's refusal of a path that is not valid UTF-8 (a file dialog's, a drop's, the
 * launch file's): nothing was opened or written, and no other name stood in for it.
 */
export const NAME_NOT_TEXT = 'the name of the file or of its folder is not valid UTF-8 text: rename it to open or save it';

export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

/**
 * The text of a failure as the interface shows it: the interface's own codes become translated
 * texts, the native side's texts stay as they arrive.
 */
export function errorText(failure: unknown, translate: (key: string, vars?: Record<string, string>) => string): string {
  const text = failureText(failure);
  if (text === OPEN_PHOTO_KEPT) return translate('saveOwnPhoto');
  if (text === NAME_NOT_TEXT) return translate('nameNotText');
  return text === NO_BRIDGE ? translate('errNoBridge') : heicMessage(text, translate);
}

/** The two HEIC codes become translated texts; the detail is the text after the code. */
export function heicMessage(
  text: string,
  translate: (key: string, vars?: Record<string, string>) => string,
): string {
  const isNoCodec = text.startsWith('heic-no-codec');
  if (!isNoCodec && !text.startsWith('heic-failed')) return text;
  const detail = text.replace(/^[a-z-]+:\s*/, '');
  return isNoCodec ? translate('heicNoCodec', { detail }) : translate('heicFailed', { detail });
}

/**
 * The unsaved mark and a count of the document's changes. A save reports the count it began at;
 * the mark is cleared only when nothing changed since, so an edit made while the file was being
 * written keeps the document unsaved.
 */
export class UnsavedMark {
  #changes = 0;

  constructor(private readonly set: (dirty: boolean) => void) {}

  /** A change of the document (an edit, a new photo, a failed open) and the mark it leaves. */
  change(dirty: boolean) {
    this.#changes++;
    this.set(dirty);
  }

  /** Taken when a save begins. */
  get stamp(): number {
    return this.#changes;
  }

  /** A written save that began at `stamp`; gives whether the mark was cleared. */
  saved(stamp: number): boolean {
    if (stamp !== this.#changes) return false;
    this.set(false);
    return true;
  }
}
