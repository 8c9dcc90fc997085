import { serverUrl } from '@/client/connection';
import { describe, expect, it } from 'vitest';
import {
  audioMimeType,
  decodeAndUnescape,
  decodePayload,
  isWebAddress,
  linkBackground,
  linkColorIndex,
  matchActionScheme,
  mediaSource,
  parseSizeMark,
  splitInput2,
  splitTovakPayload,
  transformLinkUri,
} from './links';

describe('linkColorIndex', () => {
  // Java string hashes: 'abc' 96354, '查看指令' 822443779, 'polygenelubricants' -2^31.
  it.each([
    ['', 0],
    ['abc', 2],
    ['查看指令', 3],
    ['polygenelubricants', 0],
    ['%E6%9F%A5', 3],
    ['http://127.0.0.1:29210/x', 4],
  ])('%j -> %i', (text, index) => {
    expect(linkColorIndex(text)).toBe(index);
  });

  it('picks the light row only for the light theme', () => {
    expect(linkBackground('abc', 'light')).toBe('#f9828e18');
    expect(linkBackground('abc', 'dark')).toBe('#f9b0b722');
    expect(linkBackground('abc', 'auto')).toBe('#f9b0b722');
  });
});

describe('payload decoding', () => {
  it.each([
    ['percent escapes', '%E6%9F%A5%E7%9C%8B', '查看'],
    ['word separator', 'one!#@#!two', 'one two'],
    ['backslash n', 'line1\\nline2', 'line1\nline2'],
    ['malformed escape keeps the raw text', '100%zz!#@#!done', '100%zz done'],
    ['truncated UTF-8 keeps the raw text', '%E6%9F', '%E6%9F'],
  ])('%s', (_name, payload, expected) => {
    expect(decodeAndUnescape(payload)).toBe(expected);
  });

  it('splits input2 texts, or repeats a single text', () => {
    expect(splitInput2('a!@#@!b!@#@!c')).toEqual(['a', 'b']);
    expect(splitInput2('only')).toEqual(['only', 'only']);
  });

  it('splits the tovak address from its right-click text', () => {
    expect(splitTovakPayload('http://h/x#$!@!$#%E6%96%87')).toEqual({ address: 'http://h/x', text: '%E6%96%87' });
    expect(splitTovakPayload('http://h/x')).toEqual({ address: 'http://h/x', text: null });
  });
});

describe('schemes and link safety', () => {
  it.each([
    ['tovak@http://127.0.0.1:29210/a', 'tovak', 'http://127.0.0.1:29210/a'],
    ['submit@go', 'submit', 'go'],
    ['submithid@go', 'submithid', 'go'],
    ['input@x', 'input', 'x'],
    ['input2@x', 'input2', 'x'],
    ['popup@%5B%5D', 'popup', '%5B%5D'],
  ])('%s', (href, scheme, payload) => {
    expect(matchActionScheme(href)).toEqual({ scheme, payload });
  });

  it('is no action without the scheme word and its "@"', () => {
    expect(matchActionScheme('https://example.com/submit@x')).toBeNull();
    expect(matchActionScheme('mailto:me@example.com')).toBeNull();
  });

  it.each([
    ['tovak@http://127.0.0.1:29210/v0/x', 'tovak@http://127.0.0.1:29210/v0/x'],
    ['https://example.com/a?b=1', 'https://example.com/a?b=1'],
    ['mailto:me@example.com', 'mailto:me@example.com'],
    ['#user-content-fn-1', '#user-content-fn-1'],
    ['javascript:alert(1)', ''],
    ['JavaScript:alert(1)', ''],
    ['  java\tscript:alert(1)', ''],
    ['vbscript:msgbox', ''],
    ['data:text/html,<b>x</b>', ''],
    ['file:///etc/passwd', ''],
  ])('transform %j -> %j', (href, expected) => {
    expect(transformLinkUri(href)).toBe(expected);
  });

  it('opens only web addresses from web@', () => {
    expect(isWebAddress('https://example.com')).toBe(true);
    expect(isWebAddress('HTTP://example.com')).toBe(true);
    expect(isWebAddress('javascript:alert(1)')).toBe(false);
    expect(isWebAddress('data:text/html,x')).toBe(false);
    expect(isWebAddress('example.com')).toBe(false);
  });
});

describe('media', () => {
  it.each([
    ['word =120x80', { alt: 'word', width: 120, height: 80 }],
    ['word =120', { alt: 'word', width: 120, height: 0 }],
    ['word =x80', { alt: 'word', width: 0, height: 80 }],
    ['a = b', { alt: 'a  b', width: 0, height: 0 }],
    ['plain', { alt: 'plain', width: 0, height: 0 }],
    ['=10x20 first =30x40', { alt: 'first =30x40', width: 10, height: 20 }],
  ])('size mark of %j', (alt, expected) => {
    expect(parseSizeMark(alt)).toEqual(expected);
  });

  it('serves local paths from the file endpoint as one encoded query component', () => {
    const files = 'http://127.0.0.1:1/getfile?mk=k&path=';
    const local = (source: string) => mediaSource(source, false, files);
    expect(local('C:%5Cmusic%5C%E6%AD%8C.mp3')).toEqual({ kind: 'local', url: files + 'C%3A%5Cmusic%5C%E6%AD%8C.mp3' });
    expect(local('/home/u/a+b.png').url).toBe(files + '%2Fhome%2Fu%2Fa%2Bb.png');
    expect(local('/tmp/x&y.png').url).toBe(files + '%2Ftmp%2Fx%26y.png');
    expect(local('/tmp/c#d.png').url).toBe(files + '%2Ftmp%2Fc%23d.png');
    expect(local('/tmp/100%25%20sure.png').url).toBe(files + '%2Ftmp%2F100%25%20sure.png');
    // Without the request key no address is formed at all.
    expect(mediaSource('/tmp/a.png', true, null)).toEqual({ kind: 'local', url: null });
  });

  it('holds back web sources of other hosts and names the host', () => {
    expect(mediaSource('https://h/a%20b.mp3', false, null)).toEqual({ kind: 'remote', url: 'https://h/a%20b.mp3', host: 'h' });
    expect(mediaSource('https://h:8080/a%20b.png', true, null)).toEqual({ kind: 'remote', url: 'https://h:8080/a b.png', host: 'h:8080' });
    expect(mediaSource('data:image/png;base64,AAAA', true, null)).toEqual({ kind: 'direct', url: 'data:image/png;base64,AAAA' });
    expect(mediaSource(serverUrl('/v0/files/getfile?path=x'), true, null)).toEqual({
      kind: 'direct',
      url: serverUrl('/v0/files/getfile?path=x'),
    });
  });

  it.each([
    ['a.mp3', 'audio/mpeg'],
    ['a.MP3', 'audio/mpeg'],
    ['x.y/a.m4a', 'audio/mp4'],
    ['a.opus', 'audio/opus'],
    ['a.wma', 'audio/x-ms-wma'],
    ['a.txt', undefined],
    ['noext', undefined],
    ['a.constructor', undefined],
  ])('audio type of %s', (src, type) => {
    expect(audioMimeType(src)).toBe(type);
  });

  it('decodes payloads without throwing', () => {
    expect(decodePayload('%')).toBe('%');
  });
});
