// Small rules of the document: suggested file names, sizes in texts, error texts.
import { baseName } from './paths';
import { chainLabel } from './chain';
import type { Step } from './types';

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
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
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
