import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';

// Every rendered tree is unmounted after its case. A tree left mounted keeps React's scheduler and
// idle drawing busy after the file's jsdom window is gone, which fails the run with
// "window is not defined" on a slow machine.
afterEach(() => {
  cleanup();
});
