import type { Metadata, Viewport } from 'next';
import '../styles/globals.css';

export const metadata: Metadata = {
  title: 'Chat',
  description: 'Your personal Chat Bot.',
  // Named, so that the page does not ask for a /favicon.ico that the export does not have.
  icons: { icon: '/icons/logo-light.svg' },
};

export const viewport: Viewport = {
  width: 'device-width',
  initialScale: 1,
  maximumScale: 1,
  userScalable: false,
  themeColor: [
    { media: '(prefers-color-scheme: light)', color: '#fafafa' },
    { media: '(prefers-color-scheme: dark)', color: '#151515' },
  ],
};

/** Read by the Web UI at start-up; only `isApp` is used. */
const clientConfig = {
  version: 'v1.0.0',
  commitDate: 'unknown',
  commitHash: 'unknown',
  buildMode: 'export',
  isApp: true,
};

export default function RootLayout({ children }: { children: React.ReactNode }) {
  return (
    <html lang="en">
      <head>
        <meta name="config" content={JSON.stringify(clientConfig)} />
      </head>
      <body>{children}</body>
    </html>
  );
}
