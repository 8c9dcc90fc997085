/** Build information carried by the entry page's `config` meta element. */
export interface ClientConfig {
  version?: string;
  commitDate?: string;
  commitHash?: string;
  buildMode?: string;
  isApp?: boolean;
}

/** Parses the `config` meta element; an absent, empty or unreadable element counts as "{}". */
export function getClientConfig(): ClientConfig {
  if (typeof document === 'undefined') return {};
  const text = document.querySelector('meta[name="config"]')?.getAttribute('content') || '{}';
  try {
    const parsed: unknown = JSON.parse(text);
    return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) ? (parsed as ClientConfig) : {};
  } catch {
    console.error('[client config] unreadable config element');
    return {};
  }
}
