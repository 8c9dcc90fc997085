import { defineConfig } from 'vitest/config';
import path from 'node:path';
import { protocolEnv } from './protocol-env.mjs';

// Browser tests: node drives Debian's Chromium against the static export in out/.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic' } },
  resolve: { alias: { '@': import.meta.dirname } },
  test: {
    environment: 'node',
    // The page modules the tests import read the protocol's values as the built page does.
    env: protocolEnv,
    include: ['tests/browser/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // expect.poll waits for a state up to this long (1 s by default, too short on a busy machine).
    expect: { poll: { timeout: 20_000 } },
    // Two cores: one browser at a time keeps timings sane.
    fileParallelism: false,
  },
});
