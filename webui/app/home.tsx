'use client';
import { useEffect, useState } from 'react';
import { HashRouter } from 'react-router-dom';
import { LoadingScreen } from '@/components/ui/loading-screen';
import { ErrorBoundary } from './error-boundary';
import { Screen } from './screen';

/** The page: the loading screen until mounted in the browser, then the routed screen. */
export function Home() {
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  if (!mounted) return <LoadingScreen />;
  return (
    <ErrorBoundary>
      <HashRouter>
        <Screen />
      </HashRouter>
    </ErrorBoundary>
  );
}
