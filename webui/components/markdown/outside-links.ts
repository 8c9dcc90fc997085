/**
 * Links written in outside text (a model's answer, a page's or a file's text, marked by the agent server) are
 * drawn by their own element, which never acts: the plugin below decides by where a link stands in the text,
 * so nothing the outside text writes can make its link pass for one of the server's.
 */

import type { Content, Root } from 'mdast';

/** The element of a link that touches outside text; no Markdown or HTML in a message can write it. */
export const OUTSIDE_LINK_TAG = 'outside-link';

type Node = Root | Content;

function eachNode(node: Node, visit: (node: Node) => void) {
  visit(node);
  if ('children' in node) for (const child of node.children as Content[]) eachNode(child, visit);
}

/**
 * A remark plugin given the ranges [start, end) of the parsed text that are outside text. A link any part of
 * which lies in outside text is an outside link; so is a reference link whose definition does.
 */
export function remarkOutsideLinks(outside: Array<[number, number]>) {
  const touchesOutside = (node: Node) => {
    const start = node.position?.start.offset;
    const end = node.position?.end.offset;
    // A node without a place cannot show where it came from.
    if (start === undefined || end === undefined) return true;
    return outside.some(([from, to]) => start < to && from < end);
  };
  return (tree: Root) => {
    const outsideDefinitions = new Set<string>();
    eachNode(tree, (node) => {
      if (node.type === 'definition' && touchesOutside(node)) outsideDefinitions.add(node.identifier);
    });
    eachNode(tree, (node) => {
      const isOutside =
        (node.type === 'link' && touchesOutside(node)) ||
        (node.type === 'linkReference' && (touchesOutside(node) || outsideDefinitions.has(node.identifier)));
      if (isOutside) node.data = { ...node.data, hName: OUTSIDE_LINK_TAG };
    });
  };
}
