// @vitest-environment node
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { decodeBody, decodeBodyText, encodeBody, utf8Length } from './envelope';
import { FIXED_REQUEST_ID, REQUEST_SALT, saltedHash } from './salted-hash';

interface Vectors {
  salt: string;
  saltedHash: { input: string; hash: string }[];
  envelope: { keyHex: string; payload: string; envelopeHex: string }[];
  fixedRequestId: string;
}

const vectors: Vectors = JSON.parse(
  readFileSync(path.join(import.meta.dirname, '..', '..', 'protocol', 'test-vectors.json'), 'utf8'),
);
const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString('hex');
const fromHex = (text: string) => new Uint8Array(Buffer.from(text, 'hex'));

describe('envelope', () => {
  it('passes a short plain reply through unchanged', () => {
    expect(decodeBodyText(new TextEncoder().encode('ok'))).toBe('ok');
    const sixtyFour = new Uint8Array(64).fill(7);
    expect(decodeBody(sixtyFour)).toEqual(sixtyFour);
    expect(decodeBody(new Uint8Array(0))).toHaveLength(0);
  });

  it('decodes a 65-byte body to one byte', () => {
    const body = new Uint8Array(65);
    body[0] = 0x5a;
    body[64] = 0x5a ^ 0x41;
    expect(decodeBody(body)).toEqual(new Uint8Array([0x41]));
  });

  it('encodes an empty payload as exactly the 64 key bytes', () => {
    const body = encodeBody(new Uint8Array(0));
    expect(body).toHaveLength(64);
    expect(body.some((b) => b !== 0)).toBe(true);
  });

  it('uses a fresh random key for every body and round-trips text', () => {
    const text = '你好 **end++**end++ ' + 'x'.repeat(200);
    const a = encodeBody(text);
    const b = encodeBody(text);
    expect(hex(a.subarray(0, 64))).not.toBe(hex(b.subarray(0, 64)));
    expect(a).toHaveLength(64 + utf8Length(text));
    expect(decodeBodyText(a)).toBe(text);
    expect(decodeBodyText(b.buffer)).toBe(text);
  });

  it.each(vectors.envelope.map((v) => [v.payload.slice(0, 12), v] as const))(
    'matches the shared vector "%s"',
    (_, vector) => {
      const key = fromHex(vector.keyHex);
      expect(hex(encodeBody(vector.payload, key))).toBe(vector.envelopeHex);
      if (vector.payload.length > 0) expect(decodeBodyText(fromHex(vector.envelopeHex))).toBe(vector.payload);
    },
  );
});

describe('salted hash', () => {
  it('uses the salt of protocol/request-salt.txt', () => {
    const file = readFileSync(path.join(import.meta.dirname, '..', '..', 'protocol', 'request-salt.txt'), 'utf8');
    expect(REQUEST_SALT).toBe(file);
    expect(REQUEST_SALT).toHaveLength(14);
    expect(vectors.salt).toBe(file);
  });

  it.each(vectors.saltedHash.map((v) => [v.input, v.hash]))('saltedHash(%j) matches the shared vector', async (input, hash) => {
    expect(await saltedHash(input)).toBe(hash);
  });

  it('gives 64 lowercase hex digits; the fixed request id is saltedHash("0") + "0"', async () => {
    expect(await saltedHash('任意 text')).toMatch(/^[0-9a-f]{64}$/);
    expect(FIXED_REQUEST_ID).toHaveLength(65);
    expect(FIXED_REQUEST_ID).toBe((await saltedHash('0')) + '0');
    expect(FIXED_REQUEST_ID).toBe(vectors.fixedRequestId);
  });
});
