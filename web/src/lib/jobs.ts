// Latest-wins runner: one job runs, at most one waits; a waiting job that is replaced never starts.

export type Job<T> = () => Promise<T>;

interface Waiting<T> {
  job: Job<T>;
  resolve: (v: T | null) => void;
  reject: (e: unknown) => void;
}

export class JobRunner<T> {
  #running = false;
  #waiting: Waiting<T> | null = null;

  get busy(): boolean {
    return this.#running;
  }

  /** Resolves with the job's reply, or null when a newer job replaced it before it started. */
  run(job: Job<T>): Promise<T | null> {
    return new Promise<T | null>((resolve, reject) => {
      if (!this.#running) {
        this.#start({ job, resolve, reject });
        return;
      }
      this.#waiting?.resolve(null);
      this.#waiting = { job, resolve, reject };
    });
  }

  #start(w: Waiting<T>) {
    this.#running = true;
    let p: Promise<T>;
    try {
      p = w.job();
    } catch (e) {
      p = Promise.reject(e);
    }
    // The next job starts (or the runner goes idle) before the caller hears back, so a caller
    // reading `busy` in its continuation sees whether more work is under way.
    p.then(
      (v) => {
        this.#advance();
        w.resolve(v);
      },
      (e) => {
        // A failure that a newer request already supersedes is dropped.
        const superseded = this.#waiting !== null;
        this.#advance();
        if (superseded) w.resolve(null);
        else w.reject(e);
      },
    );
  }

  #advance() {
    const next = this.#waiting;
    this.#waiting = null;
    if (next) this.#start(next);
    else this.#running = false;
  }
}

/**
 * Numbers requests whose answers are taken only while no newer request (or `drop`) has followed:
 * for requests that are not queued but overtaken.
 */
export class LatestRequest {
  #n = 0;

  /** A new request; the function tells whether it is still the latest. */
  next(): () => boolean {
    const n = ++this.#n;
    return () => n === this.#n;
  }

  /** Every request made so far is stale. */
  drop() {
    this.#n++;
  }
}
