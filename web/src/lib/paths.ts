// Path and file-name rules shared by the adapter and the document.

// The extensions of the native half's photo formats, in its table's order (paths.test.ts holds
// them to it).
export const ACCEPTED_EXTENSIONS = ['jpg', 'jpeg', 'png', 'tif', 'tiff', 'heic', 'heif'];

/** Everything up to and including the last "\" or "/"; empty when there is neither. */
export function folderOf(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i < 0 ? '' : path.slice(0, i + 1);
}

/** The text after the last "\" or "/". */
export function fileNameOf(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(i + 1);
}

/** A save answer keeps a ".jpg"/".jpeg" ending in any case; anything else gets ".jpg". */
export function withJpgExtension(path: string): string {
  return /\.(jpg|jpeg)$/i.test(path) ? path : path + '.jpg';
}

/** Whether a name ends in one of the photo extensions (any case) after a final ".". */
export function hasPhotoExtension(name: string): boolean {
  const m = /\.([^./\\]+)$/.exec(name);
  return m !== null && ACCEPTED_EXTENSIONS.includes(m[1].toLowerCase());
}

/** The name without its last "." and what follows, unless it has none or ends in one. */
export function baseName(name: string): string {
  const i = name.lastIndexOf('.');
  if (i < 0 || i === name.length - 1) return name;
  return name.slice(0, i);
}
