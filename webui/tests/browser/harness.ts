import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import type { AddressInfo } from 'node:net';
import { chromium, type BrowserContext, type Page } from 'playwright-core';

/** Where the page expects the local agent server. */
export const AGENT_BASE = 'http://127.0.0.1:29210';

const WEBUI_DIR = path.resolve(__dirname, '../..');
export const EXPORT_DIR = path.join(WEBUI_DIR, 'out');

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.txt': 'text/plain; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.ttf': 'font/ttf',
};

/** A page of the app's origin that runs no app code: storage can be reset there undisturbed. */
const BLANK_PATH = '/__blank.html';

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

/** Serves a folder (the static export by default) on a free loopback port. */
export async function serveStatic(root = EXPORT_DIR): Promise<StaticServer> {
  if (!fs.existsSync(path.join(root, 'index.html'))) {
    throw new Error(`${root}/index.html is missing: run "npx next build" in webui/ first`);
  }
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent((req.url ?? '/').split('?')[0]);
    if (urlPath === BLANK_PATH) {
      res.setHeader('Content-Type', 'text/html; charset=utf-8');
      res.end('<!doctype html><title>blank</title>');
      return;
    }
    let file = path.normalize(path.join(root, urlPath === '/' ? '/index.html' : urlPath));
    if (!file.startsWith(root)) {
      res.statusCode = 403;
      res.end();
      return;
    }
    if (fs.existsSync(file) && fs.statSync(file).isDirectory()) file = path.join(file, 'index.html');
    if (!fs.existsSync(file)) {
      res.statusCode = 404;
      res.end();
      return;
    }
    res.setHeader('Content-Type', CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream');
    fs.createReadStream(file).pipe(res);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

export interface BrowserSession {
  context: BrowserContext;
  page: Page;
  /** Messages the page wrote to its console with level "error", and uncaught errors. */
  consoleErrors: string[];
  close(): Promise<void>;
}

export interface LaunchOptions {
  viewport?: { width: number; height: number };
  colorScheme?: 'light' | 'dark';
  /**
   * Requests to the agent server address go here instead (a FakeAgentServer's
   * baseUrl). Without it they fail like a closed port.
   */
  agentBaseUrl?: string;
}

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Starts Debian's Chromium with a fresh profile. */
export async function launchBrowser(options: LaunchOptions = {}): Promise<BrowserSession> {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tovak-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
    viewport: options.viewport ?? { width: 1080, height: 750 },
    colorScheme: options.colorScheme ?? 'light',
  });
  await routeAgentServer(context, options.agentBaseUrl);
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleErrors: string[] = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => consoleErrors.push(String(err)));
  return {
    context,
    page,
    consoleErrors,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * A request whose page went away while it was answered (the case ended, the document was left)
 * can no longer be answered: Playwright then reports the route as handled or closed.
 */
function ignoreGoneRoute() {}

/** Forwards the page's requests for the agent server to a test server, or refuses them. */
async function routeAgentServer(context: BrowserContext, target?: string) {
  await context.route(`${AGENT_BASE}/**`, async (route) => {
    if (!target) {
      await route.abort('connectionrefused').catch(ignoreGoneRoute);
      return;
    }
    const request = route.request();
    const url = target + request.url().slice(AGENT_BASE.length);
    let response;
    try {
      response = await route.fetch({ url });
    } catch {
      // The test server refused or has stopped: the page meets what a stopped server gives it.
      await route.abort('connectionrefused').catch(ignoreGoneRoute);
      return;
    }
    await route.fulfill({ response }).catch(ignoreGoneRoute);
  });
}

/** Opens the static export (optionally at a hash route such as "#/settings"). */
export async function openApp(session: BrowserSession, server: StaticServer, hash = '') {
  await session.page.goto(`${server.url}/index.html${hash}`);
}

/**
 * Opens the app as on a first start: storage emptied from a page where no app code runs (so no
 * timer of an earlier page writes it again), then the export loaded at `hash`.
 */
export async function openAppFresh(session: BrowserSession, server: StaticServer, hash = '') {
  await session.page.goto(server.url + BLANK_PATH);
  await session.page.evaluate(() => {
    localStorage.clear();
    sessionStorage.clear();
  });
  await openApp(session, server, hash);
}

/** Resolves once the shell has run its start-up check and shows the final chat list. */
export async function waitForShell(session: BrowserSession) {
  await session.page.locator('[data-sidebar][data-started="true"]').waitFor();
}
