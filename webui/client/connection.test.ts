import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TovakBridge } from './bridge';
import { invokeHost, isInApp } from './bridge';
import {
  cachedMk,
  ensureMk,
  fileEndpoint,
  serverApi,
  serverUrl,
  setRequestKey,
  setServerBaseForTests,
} from './connection';

function installBridge(invoke: TovakBridge['invoke'], serverPort?: number) {
  window.__TOVAK__ = { invoke, serverPort } as TovakBridge;
}

beforeEach(() => {
  setRequestKey('');
});
afterEach(() => {
  delete window.__TOVAK__;
  setServerBaseForTests(null);
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('ensureMk', () => {
  it('stays "" outside the Host', async () => {
    expect(isInApp()).toBe(false);
    expect(await ensureMk()).toBe('');
    await expect(invokeHost('get_mk')).rejects.toThrow();
  });

  it('asks the Host once, also for calls made while the first is pending, then reuses the key', async () => {
    const invoke = vi.fn(async () => 'f00d');
    installBridge(invoke);
    expect(await Promise.all([ensureMk(), ensureMk()])).toEqual(['f00d', 'f00d']);
    expect(await ensureMk()).toBe('f00d');
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith('get_mk', {});
    expect(cachedMk()).toBe('f00d');
  });

  it('goes on with "" when the Host fails, and asks again next time', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const invoke = vi.fn().mockRejectedValueOnce(new Error('读取失败: x')).mockResolvedValueOnce('beef');
    installBridge(invoke);
    expect(await ensureMk()).toBe('');
    expect(await ensureMk()).toBe('beef');
    expect(invoke).toHaveBeenCalledTimes(2);
  });
});

describe('the server address', () => {
  it.each([
    [undefined, 'http://127.0.0.1:29210'],
    [41234, 'http://127.0.0.1:41234'],
    [0, 'http://127.0.0.1:29210'],
    [70000, 'http://127.0.0.1:29210'],
    [12.5, 'http://127.0.0.1:29210'],
    ['41234', 'http://127.0.0.1:29210'],
  ])('is the fixed one unless the Host names a usable port (%s)', (serverPort, base) => {
    if (serverPort !== undefined) installBridge(vi.fn(), serverPort as number);
    expect(serverUrl('/v0/chat/rlis')).toBe(base + '/v0/chat/rlis');
  });

  it('gives file sources no address inside the app while the key is not known', () => {
    expect(fileEndpoint('')).toBe('http://127.0.0.1:29210/v0/files/getfile?mk=&path=');
    installBridge(() => new Promise(() => {}));
    expect(fileEndpoint('')).toBeNull();
    expect(fileEndpoint('k3y')).toBe('http://127.0.0.1:29210/v0/files/getfile?mk=k3y&path=');
  });
});

describe('serverApi', () => {
  /** Records the addresses the page's client asks for, without any network. */
  function recordFetches(): string[] {
    const urls: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      urls.push(url);
      return new Response('ok');
    });
    return urls;
  }

  it("calls the Host's port with the key the Host gives", async () => {
    const urls = recordFetches();
    const invoke = vi.fn(async () => 'f00d');
    installBridge(invoke, 41234);
    expect(await serverApi.fetchDailyNotice()).toBe('ok');
    await serverApi.cancelReply('ab');
    expect(urls).toEqual([
      'http://127.0.0.1:41234/v0/chat/rlis?mk=f00d',
      'http://127.0.0.1:41234/v0/chat/cl?mid=ab&mk=f00d',
    ]);
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it("follows a test's address override", async () => {
    const urls = recordFetches();
    setServerBaseForTests('http://127.0.0.1:5');
    await serverApi.fetchDailyNotice();
    setServerBaseForTests(null);
    await serverApi.fetchDailyNotice();
    expect(urls).toEqual(['http://127.0.0.1:5/v0/chat/rlis?mk=', 'http://127.0.0.1:29210/v0/chat/rlis?mk=']);
  });
});
