import { describe, expect, it } from 'vitest';
import { draggedWidth, shownSidebarWidth } from './sidebar-width';

describe('sidebar width', () => {
  it.each([
    [90, 109, 90],
    [90, 110, 200],
    [90, 400, 200],
    [200, -1, 90],
    [200, 50, 200],
  ])('dragging from %i by %i px stores %i', (start, dx, stored) => {
    expect(draggedWidth(start, dx)).toBe(stored);
  });

  it.each([
    [90, false, '90px'],
    [199, false, '90px'],
    [200, false, '200px'],
    [350, false, '200px'],
    [200, true, '100vw'],
  ])('stored %i (narrow window %s) shows %s', (stored, narrowWindow, shown) => {
    expect(shownSidebarWidth(stored, narrowWindow)).toBe(shown);
  });
});
