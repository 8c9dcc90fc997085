/** Size of the random key that leads every enveloped body. */
export const ENVELOPE_KEY_SIZE = 64;

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder();

function toBytes(data: Uint8Array | ArrayBuffer | string): Uint8Array {
  if (typeof data === 'string') return utf8Encoder.encode(data);
  return data instanceof Uint8Array ? data : new Uint8Array(data);
}

function randomKey(): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(ENVELOPE_KEY_SIZE));
}

/**
 * Wraps a payload (bytes, or text as UTF-8) as 64 key bytes followed by the payload XOR-ed with the key,
 * repeated. The key is fresh from the cryptographic source unless one is given.
 */
export function encodeBody(payload: Uint8Array | string, key: Uint8Array = randomKey()): Uint8Array<ArrayBuffer> {
  if (key.length !== ENVELOPE_KEY_SIZE) throw new Error('envelope key must be 64 bytes');
  const bytes = toBytes(payload);
  const body = new Uint8Array(ENVELOPE_KEY_SIZE + bytes.length);
  body.set(key);
  for (let i = 0; i < bytes.length; i++) body[ENVELOPE_KEY_SIZE + i] = bytes[i] ^ key[i % ENVELOPE_KEY_SIZE];
  return body;
}

/**
 * Unwraps an enveloped body. A body of 64 bytes or fewer carries no envelope (short plain replies such as
 * "ok") and is returned unchanged.
 */
export function decodeBody(body: Uint8Array | ArrayBuffer): Uint8Array {
  const bytes = toBytes(body);
  if (bytes.length <= ENVELOPE_KEY_SIZE) return bytes;
  const payload = new Uint8Array(bytes.length - ENVELOPE_KEY_SIZE);
  for (let i = 0; i < payload.length; i++) payload[i] = bytes[ENVELOPE_KEY_SIZE + i] ^ bytes[i % ENVELOPE_KEY_SIZE];
  return payload;
}

/** `decodeBody` read as UTF-8 text. */
export function decodeBodyText(body: Uint8Array | ArrayBuffer): string {
  return utf8Decoder.decode(decodeBody(body));
}

/** Size of a text in UTF-8 bytes. */
export function utf8Length(text: string): number {
  return utf8Encoder.encode(text).length;
}
