// The error line and the info notice at the bottom of the window.
import { errorText } from './document';
import type { Vars } from './i18n/translate';

export type Translate = (key: string, vars?: Vars) => string;

/** How long an info notice stays. */
export const NOTICE_MS = 6000;

export class Notices {
  error = $state<string | null>(null);
  notice = $state<string | null>(null);
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly t: Translate) {}

  /** A failure behind a translated prefix; native texts stay as they arrive. */
  showError(prefix: string, failure: unknown) {
    this.error = prefix + ': ' + errorText(failure, this.t);
  }

  /** An info notice; a new one replaces the shown one and gets its full time. */
  showNotice(text: string) {
    this.notice = text;
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.notice = null;
      this.#timer = null;
    }, NOTICE_MS);
  }
}
