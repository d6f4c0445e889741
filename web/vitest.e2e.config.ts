import { defineConfig } from 'vitest/config';

// Browser tests against brindlewick-bridge; one bridge per test file, files run one at a time.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 180000,
    hookTimeout: 120000,
    fileParallelism: false,
    // Every test's time in the report: on a loaded machine it shows where the time went.
    slowTestThreshold: 0,
  },
});
