import { describe, expect, it } from 'vitest';
import { JobRunner, LatestRequest } from './jobs';
import { later as deferred } from './testing';


const flush = () => new Promise((r) => setTimeout(r, 0));

describe('JobRunner', () => {
  it('runs the first job, drops superseded waiting jobs unstarted and runs the newest', async () => {
    const runner = new JobRunner<string>();
    const started: string[] = [];
    const gates = new Map<string, ReturnType<typeof deferred<string>>>();
    const job = (name: string) => () => {
      started.push(name);
      const d = deferred<string>();
      gates.set(name, d);
      return d.promise;
    };
    const a = runner.run(job('a'));
    const b = runner.run(job('b'));
    const c = runner.run(job('c'));
    const d = runner.run(job('d'));
    expect(runner.busy).toBe(true);
    expect(await b).toBeNull();
    expect(await c).toBeNull();
    expect(started).toEqual(['a']);
    gates.get('a')!.resolve('A');
    expect(await a).toBe('A');
    // The newest job is already running when the first caller hears back.
    expect(runner.busy).toBe(true);
    expect(started).toEqual(['a', 'd']);
    gates.get('d')!.resolve('D');
    expect(await d).toBe('D');
    expect(runner.busy).toBe(false);
  });

  it('drops a failure when a newer job waits, and reports it otherwise', async () => {
    const runner = new JobRunner<string>();
    const first = deferred<string>();
    const a = runner.run(() => first.promise);
    const b = runner.run(() => Promise.resolve('B'));
    first.reject('boom');
    expect(await a).toBeNull();
    expect(await b).toBe('B');
    await expect(runner.run(() => Promise.reject('alone'))).rejects.toBe('alone');
    await flush();
    expect(runner.busy).toBe(false);
  });

  it('treats a job that throws at once as a failed job', async () => {
    const runner = new JobRunner<string>();
    await expect(
      runner.run(() => {
        throw new Error('sync');
      }),
    ).rejects.toThrow('sync');
    expect(await runner.run(() => Promise.resolve('next'))).toBe('next');
  });
});

describe('LatestRequest', () => {
  it('keeps only the newest request current, and none after a drop', () => {
    const latest = new LatestRequest();
    const first = latest.next();
    expect(first()).toBe(true);
    const second = latest.next();
    expect([first(), second()]).toEqual([false, true]);
    latest.drop();
    expect(second()).toBe(false);
  });
});
