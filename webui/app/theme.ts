import { getCSSVar } from '@/components/ui/window';

/** Puts the theme class on the body ("auto" puts none) and copies the resolved theme colour into the meta entries. */
export function applyTheme(theme: string) {
  document.body.classList.remove('light', 'dark');
  if (theme === 'dark' || theme === 'light') document.body.classList.add(theme);
  const color = getCSSVar('--theme-color');
  document.querySelectorAll('meta[name="theme-color"]').forEach((meta) => meta.setAttribute('content', color));
}
