/**
 * The 14-character request salt shared with the server. The build reads it from protocol/request-salt.txt
 * (next.config.mjs for the page, vitest.config.mts for the tests), so it lives in exactly one file.
 */
export const REQUEST_SALT: string = process.env.TOVAK_REQUEST_SALT ?? '';

/** saltedHash("0") + "0", computed by the build from the same salt. Names every management request. */
export const FIXED_REQUEST_ID: string = process.env.TOVAK_FIXED_REQUEST_ID ?? '';

const encoder = new TextEncoder();

/** Lowercase hex SHA-256 of the UTF-8 text followed by the request salt. */
export async function saltedHash(text: string): Promise<string> {
  if (REQUEST_SALT.length !== 14) throw new Error('request salt missing from the build');
  const digest = await crypto.subtle.digest('SHA-256', encoder.encode(text + REQUEST_SALT));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}
