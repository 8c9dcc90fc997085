import { defineConfig } from 'vitest/config';
import path from 'node:path';
import { protocolEnv } from './protocol-env.mjs';

export default defineConfig({
  // Next keeps "jsx": "preserve" in tsconfig, so vite must be told to transform JSX.
  oxc: { jsx: { runtime: 'automatic' } },
  resolve: { alias: { '@': import.meta.dirname } },
  test: {
    environment: 'jsdom',
    env: protocolEnv,
    include: ['**/*.test.{ts,tsx}'],
    exclude: ['node_modules/**', 'out/**', '.next/**', 'tests/browser/**'],
    setupFiles: ['tests/unit/setup.ts'],
    // A guard against a case that hangs, not a speed limit: jsdom renders are slow on a busy machine.
    testTimeout: 30_000,
    // expect.poll waits for a state up to this long (1 s by default, too short on a busy machine).
    expect: { poll: { timeout: 20_000 } },
  },
});
