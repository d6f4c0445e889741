// The recent photos of the running interface: the list in memory, written whole on every change.
import { addRecent, forgetRecent, loadRecent, saveRecent, type RecentEntry } from './recent';
import type { Store } from './storage';

export class RecentStore {
  list = $state.raw<RecentEntry[]>([]);

  constructor(
    private readonly store: Store | null,
    private readonly now: () => number = Date.now,
  ) {
    this.list = loadRecent(store);
  }

  /** A photo was opened: it goes first, once. */
  note(path: string) {
    this.#set(addRecent(this.list, path, this.now()));
  }

  forget(entry: RecentEntry) {
    this.#set(forgetRecent(this.list, entry.path));
  }

  #set(list: RecentEntry[]) {
    this.list = list;
    saveRecent(this.store, list);
  }
}
