import { describe, expect, it } from 'vitest';
import { attachmentOf, fileName, shownAttachments, withAttached, withoutAttachment } from './attachments';

describe('attachments', () => {
  it.each([
    ['/home/u/Tovak/tmp/image_20270104_101010.png', true, 'image_20270104_101010.png'],
    ['/home/u/照片/旅行.JPG', true, '旅行.JPG'],
    ['/home/u/文档/报告.pdf', false, '报告.pdf'],
    ['/home/u/png', false, 'png'],
    ['C:\\Users\\u\\a.webp', true, 'a.webp'],
  ])('%s is a picture: %s, named %s', (path, picture, name) => {
    expect(attachmentOf(path).picture).toBe(picture);
    expect(fileName(path)).toBe(name);
  });

  it('adds a path once, and shows only those whose quoted path is still in the text', () => {
    const list = withAttached(withAttached([], ['/a/1.png', '/a/2.txt']), ['/a/2.txt', '/a/3.txt']);
    expect(list.map((a) => a.path)).toEqual(['/a/1.png', '/a/2.txt', '/a/3.txt']);
    expect(shownAttachments(list, '看看“/a/1.png”和“/a/3.txt”').map((a) => a.path)).toEqual(['/a/1.png', '/a/3.txt']);
    // A path the user typed without quotes is no attachment any more.
    expect(shownAttachments(list, '/a/2.txt')).toEqual([]);
  });

  it.each([
    ['alone in the text', '打开“/a/1.txt”', '/a/1.txt', '打开'],
    ['first of a pasted pair', '“/a/1.txt”,“/a/2.txt”看看', '/a/1.txt', '“/a/2.txt”看看'],
    ['last of a pasted pair', '“/a/1.txt”,“/a/2.txt”看看', '/a/2.txt', '“/a/1.txt”看看'],
    ['a comma the user wrote stays', '甲,“/a/1.txt”', '/a/1.txt', '甲,'],
    ['not in the text', '打开', '/a/1.txt', '打开'],
  ])('removing one %s', (_name, text, path, want) => {
    expect(withoutAttachment(text, path)).toBe(want);
  });
});
