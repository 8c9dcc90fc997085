/**
 * The service commands a user may type as input: "启动服务", "关闭服务" and "重启服务". They never
 * become a turn: starting asks the Host, stopping asks the server. Each answers with the notice the
 * page shows.
 */
import { serverApi } from '@/client/connection';
import { invokeHost, isInApp } from '@/client/bridge';

function startServer(): string {
  if (!isInApp()) return '启动服务失败';
  try {
    invokeHost('server_start').catch((error: unknown) => console.error('[chat] server_start failed', error));
    return '启动服务成功';
  } catch (error) {
    console.error('[chat] server_start could not be issued', error);
    return '启动服务失败';
  }
}

/** The notice after running `text` as a service command; null when it is none (an ordinary turn). */
export async function runServiceCommand(text: string): Promise<string | null> {
  if (text === '启动服务') return startServer();
  if (text !== '关闭服务' && text !== '重启服务') return null;
  let reply: string | null;
  try {
    reply = await serverApi.shutdownServer();
  } catch {
    // A server that cannot be reached counts as stopped.
    reply = null;
  }
  const stopped = reply === null || reply === 'ok';
  if (text === '关闭服务') return stopped ? '关闭服务成功' : '关闭服务失败';
  return stopped ? startServer() : '重启服务失败';
}
