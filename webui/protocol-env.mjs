// Build-time values of the server protocol, read from the one file the server build reads too.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const salt = readFileSync(path.join(here, '..', 'protocol', 'request-salt.txt'), 'utf8');
if (!/^[\x21-\x7e]{14}$/.test(salt)) {
  throw new Error('protocol/request-salt.txt must hold exactly 14 printable ASCII characters and no line break');
}

const markers = JSON.parse(readFileSync(path.join(here, '..', 'protocol', 'markers.json'), 'utf8'));
const markerNames = ['end', 'html', 'notice', 'reply', 'outsideOpen', 'outsideClose'];
for (const name of markerNames) {
  if (typeof markers[name] !== 'string' || markers[name] === '') {
    throw new Error(`protocol/markers.json must give the marker "${name}" as a non-empty text`);
  }
}

// Examples a palette shows that a family's help on the server shows too: family name → label → text.
const paletteExamples = JSON.parse(readFileSync(path.join(here, '..', 'protocol', 'palette-examples.json'), 'utf8'));
for (const [family, examples] of Object.entries(paletteExamples)) {
  for (const [label, text] of Object.entries(examples)) {
    if (typeof text !== 'string' || text === '') {
      throw new Error(`protocol/palette-examples.json must give "${family}" / "${label}" a non-empty text`);
    }
  }
}

/** Inlined as process.env.* into the page by Next and set as the test environment by vitest. */
export const protocolEnv = {
  TOVAK_REQUEST_SALT: salt,
  TOVAK_FIXED_REQUEST_ID: createHash('sha256').update('0' + salt, 'utf8').digest('hex') + '0',
  TOVAK_END_MARKER: markers.end,
  TOVAK_HTML_MARKER: markers.html,
  TOVAK_NOTIFY_MARKER: markers.notice,
  TOVAK_REPLY_MARK: markers.reply,
  TOVAK_OUTSIDE_OPEN: markers.outsideOpen,
  TOVAK_OUTSIDE_CLOSE: markers.outsideClose,
  TOVAK_PALETTE_EXAMPLES: JSON.stringify(paletteExamples),
};
