// The About box, the shortcut help and the licence notices: which are open, and the texts they
// fetch from the back end.
import { LatestRequest } from './jobs';
import type { Notices, Translate } from './notices.svelte';
import type { Backend } from './types';

export class Dialogs {
  aboutOpen = $state(false);
  shortcutsOpen = $state(false);
  /** The notices dialog opens at once and shows the text once it arrives. */
  noticesOpen = $state(false);
  noticesText = $state<string | null>(null);
  appVersion = $state('');
  engineVersion = $state('');
  readonly #noticesAsked = new LatestRequest();

  constructor(
    private readonly backend: () => Backend | null,
    private readonly notices: Notices,
    private readonly t: Translate,
  ) {}

  get open(): boolean {
    return this.aboutOpen || this.shortcutsOpen || this.noticesOpen;
  }

  /** The versions, once per run; again only while none has arrived. */
  fetchVersions() {
    const be = this.backend();
    if (this.appVersion || !be) return;
    be.versions().then(
      (v) => {
        this.appVersion = v.app;
        this.engineVersion = v.engine;
      },
      (e) => this.notices.showError(this.t('errAbout'), e),
    );
  }

  openAbout() {
    this.aboutOpen = true;
    this.fetchVersions();
  }

  /** Fetched again on every request; only the latest request's answer is shown. */
  openNotices() {
    const be = this.backend();
    if (!be) return;
    const latest = this.#noticesAsked.next();
    this.noticesOpen = true;
    this.noticesText = null;
    be.notices().then(
      (text) => {
        if (!latest()) return;
        if (typeof text === 'string') this.noticesText = text;
        else this.closeNotices();
      },
      (e) => {
        if (latest()) this.closeNotices();
        this.notices.showError(this.t('errNotices'), e);
      },
    );
  }

  closeNotices() {
    this.#noticesAsked.drop();
    this.noticesOpen = false;
    this.noticesText = null;
  }

  /** From the About box: the help takes its place. */
  showShortcuts() {
    this.aboutOpen = false;
    this.shortcutsOpen = true;
  }

  /** Escape: closes the topmost of the three; false when none is open. */
  closeTop(): boolean {
    if (this.shortcutsOpen) this.shortcutsOpen = false;
    else if (this.noticesOpen) this.closeNotices();
    else if (this.aboutOpen) this.aboutOpen = false;
    else return false;
    return true;
  }
}
