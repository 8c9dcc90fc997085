import { nanoid } from 'nanoid';

/** A new 21-character identifier over the URL-safe alphabet, from the cryptographic random source. */
export function newId(): string {
  return nanoid();
}
