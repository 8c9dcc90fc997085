import path from 'node:path';
import { protocolEnv } from '../../webui/protocol-env.mjs';

const webui = path.resolve(import.meta.dirname, '../../webui');

// Runs from webui/ so that its packages and the "@" alias resolve as in the unit tests.
// A plain object: this folder has no packages of its own, so vitest/config cannot be imported here.
export default {
  root: webui,
  resolve: { alias: { '@': webui } },
  test: {
    environment: 'jsdom',
    // Room for an 8 MiB store plus the streamed reply.
    environmentOptions: { jsdom: { storageQuota: 16_000_000 } },
    env: protocolEnv,
    dir: import.meta.dirname,
    include: ['**/*.bench-run.ts'],
    testTimeout: 600_000,
  },
};
