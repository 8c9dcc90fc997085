'use client';
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { IconButton } from '@/components/ui/icon-button';

interface ErrorBoundaryState {
  error: Error | null;
  info: ErrorInfo | null;
}

/** Replaces the whole screen with the error and its component stack when rendering below it fails. */
export class ErrorBoundary extends Component<{ children: ReactNode }, ErrorBoundaryState> {
  state: ErrorBoundaryState = { error: null, info: null };

  static getDerivedStateFromError(error: Error): Partial<ErrorBoundaryState> {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    this.setState({ error, info });
  }

  render() {
    const { error, info } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="error">
        <h2>Oops, something went wrong!</h2>
        <pre>
          <code>{error.toString()}</code>
          <code>{info?.componentStack}</code>
        </pre>
        <div style={{ display: 'flex', justifyContent: 'space-between' }}>
          <IconButton text="Report This Error" bordered />
          <IconButton text="Clear All Data" bordered />
        </div>
      </div>
    );
  }
}
