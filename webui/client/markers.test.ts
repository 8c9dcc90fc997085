// @vitest-environment node
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { expect, it } from 'vitest';
import { END_MARKER, HTML_MARKER, NOTIFY_MARKER, OUTSIDE_CLOSE, OUTSIDE_OPEN, REPLY_MARK } from './markers';

it('the markers are the ones of protocol/markers.json, which the server is checked against', () => {
  const shared = JSON.parse(
    readFileSync(path.join(import.meta.dirname, '..', '..', 'protocol', 'markers.json'), 'utf8'),
  );
  expect({
    end: END_MARKER,
    html: HTML_MARKER,
    notice: NOTIFY_MARKER,
    reply: REPLY_MARK,
    outsideOpen: OUTSIDE_OPEN,
    outsideClose: OUTSIDE_CLOSE,
  }).toEqual(shared);
});
