import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TovakBridge } from './bridge';
import { invokeHost, isInApp } from './bridge';
import { cachedMk, ensureMk, setRequestKey } from './connection';

function installBridge(invoke: TovakBridge['invoke']) {
  window.__TOVAK__ = { invoke } as TovakBridge;
}

beforeEach(() => {
  setRequestKey('');
});
afterEach(() => {
  delete window.__TOVAK__;
  vi.restoreAllMocks();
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
