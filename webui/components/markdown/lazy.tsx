'use client';
/**
 * Lazily loaded entry points of the message renderer: the pages that show
 * messages import these, and the three-dot icon shows until the module is there.
 */
import { lazy, Suspense } from 'react';
import { ThreeDots } from '@/components/ui/loading-screen';
import type { HtmlPopupProps, MarkdownProps } from './index';

const loadRenderer = () => import('./index');

const LazyMarkdownImpl = lazy(() => loadRenderer().then((module) => ({ default: module.Markdown })));
const LazyMarkdown2Impl = lazy(() => loadRenderer().then((module) => ({ default: module.Markdown2 })));
const LazyHtmlPopupImpl = lazy(() => loadRenderer().then((module) => ({ default: module.HtmlPopup })));

export function LazyMarkdown(props: MarkdownProps) {
  return (
    <Suspense fallback={<ThreeDots />}>
      <LazyMarkdownImpl {...props} />
    </Suspense>
  );
}

export function LazyMarkdown2(props: MarkdownProps) {
  return (
    <Suspense fallback={<ThreeDots />}>
      <LazyMarkdown2Impl {...props} />
    </Suspense>
  );
}

export function LazyHtmlPopup(props: HtmlPopupProps) {
  return (
    <Suspense fallback={null}>
      <LazyHtmlPopupImpl {...props} />
    </Suspense>
  );
}

export type { MarkdownProps, HtmlPopupProps } from './index';
export type { ActionEvent, ActionHandlers, TextAction, TwoTextAction } from './actions';
