import { describe, expect, it } from 'vitest';
import { Dialogs } from './dialogs.svelte';
import { Notices } from './notices.svelte';
import { later, settle } from './testing';
import type { Backend } from './types';

const t = (key: string) => key;

function setup() {
  const asked: ReturnType<typeof later<string>>[] = [];
  let versions = 0;
  const be = {
    notices: () => {
      const reply = later<string>();
      asked.push(reply);
      return reply.promise;
    },
    versions: async () => {
      versions++;
      return { app: '0.9.51', engine: '0.9.50' };
    },
  } as unknown as Backend;
  let backend: Backend | null = null;
  const notices = new Notices(t);
  const dialogs = new Dialogs(() => backend, notices, t);
  return { dialogs, notices, asked, connect: () => (backend = be), versions: () => versions };
}

describe('Dialogs', () => {
  it('shows only the latest notices answer and none after closing', async () => {
    const { dialogs, notices, asked, connect } = setup();
    dialogs.openNotices();
    expect(dialogs.noticesOpen).toBe(false);
    connect();
    dialogs.openNotices();
    dialogs.openNotices();
    expect([dialogs.noticesOpen, dialogs.noticesText]).toEqual([true, null]);
    asked[1].resolve('new');
    asked[0].resolve('old');
    await settle();
    expect(dialogs.noticesText).toBe('new');

    // Closed before the answer: it stays closed.
    dialogs.openNotices();
    dialogs.closeNotices();
    asked[2].resolve('late');
    await settle();
    expect([dialogs.noticesOpen, dialogs.noticesText]).toEqual([false, null]);

    // A failure of the latest closes the dialog and tells why; a stale one only tells.
    dialogs.openNotices();
    dialogs.openNotices();
    asked[3].reject('gone');
    await settle();
    expect([dialogs.noticesOpen, notices.error]).toEqual([true, 'errNotices: gone']);
    asked[4].reject('broken');
    await settle();
    expect([dialogs.noticesOpen, notices.error]).toEqual([false, 'errNotices: broken']);
  });

  it('fetches the versions once, and closes one dialog per Escape, the topmost first', async () => {
    const { dialogs, connect, versions } = setup();
    dialogs.openAbout();
    expect(versions()).toBe(0);
    connect();
    dialogs.fetchVersions();
    await settle();
    dialogs.openAbout();
    await settle();
    expect([versions(), dialogs.appVersion, dialogs.engineVersion]).toEqual([1, '0.9.51', '0.9.50']);

    dialogs.openNotices();
    dialogs.shortcutsOpen = true;
    const open = () => [dialogs.shortcutsOpen, dialogs.noticesOpen, dialogs.aboutOpen];
    const seen: boolean[][] = [];
    while (dialogs.closeTop()) seen.push(open());
    expect(seen).toEqual([
      [false, true, true],
      [false, false, true],
      [false, false, false],
    ]);
    expect(dialogs.open).toBe(false);

    dialogs.openAbout();
    dialogs.showShortcuts();
    expect(open()).toEqual([true, false, false]);
  });
});
