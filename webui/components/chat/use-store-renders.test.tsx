import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { useChatStore } from '@/store/chat';
import { useStoreRenders } from './use-store-renders';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

it('folds a burst of store changes into few renders that end on the newest state', async () => {
  vi.useFakeTimers();
  let renders = 0;
  function Probe() {
    useStoreRenders();
    renders++;
    return <div data-testid="probe">{useChatStore.getState().currentSessionIndex}</div>;
  }
  render(<Probe />);
  const initial = renders;

  act(() => {
    for (let i = 1; i <= 50; i++) useChatStore.setState({ currentSessionIndex: i });
  });
  await act(async () => {
    await vi.advanceTimersByTimeAsync(1000);
  });

  expect(renders - initial).toBeGreaterThanOrEqual(1);
  expect(renders - initial).toBeLessThanOrEqual(3);
  expect(screen.getByTestId('probe').textContent).toBe('50');
});
