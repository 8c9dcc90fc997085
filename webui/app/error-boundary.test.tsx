import { afterEach, expect, it, vi } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { ErrorBoundary } from './error-boundary';

afterEach(cleanup);

function Broken(): never {
  throw new Error('render failed here');
}

it('replaces the screen with the error, its component stack and two inert buttons', () => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  const { container } = render(
    <ErrorBoundary>
      <Broken />
    </ErrorBoundary>,
  );
  expect(screen.getByRole('heading').textContent).toBe('Oops, something went wrong!');
  const pre = container.querySelector('.error pre')!;
  expect(pre.textContent).toContain('Error: render failed here');
  expect(pre.textContent).toContain('Broken');
  const buttons = screen.getAllByRole('button').map((b) => b.textContent);
  expect(buttons).toEqual(['Report This Error', 'Clear All Data']);
  screen.getAllByRole('button').forEach((b) => b.click());
  expect(container.querySelector('.error')).not.toBeNull();
  vi.restoreAllMocks();
});
