// The page's rules of direction, checked on the source: a folder imports only folders ranked
// below it, and folders of one rank know nothing of each other. Run as a script it checks every
// source file under webui/ and lists each import that runs upward or sideways.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

/** Folders from the top; a folder may import only those of a lower rank (and itself). */
export const RANKS = [
  ['app', 4],
  ['components/chat', 3],
  ['components/markdown', 2],
  ['components/ui', 1],
  ['store', 1],
  ['client', 0],
  ['locales', 0],
];

const SOURCE = /\.(ts|tsx|mjs)$/;
const SKIPPED = new Set(['node_modules', 'out', '.next', 'tests', 'tools']);

/** The ranked folder a path (relative to webui/, with "/") belongs to, or null. */
export function folderOf(file) {
  const found = RANKS.find(([folder]) => file === folder || file.startsWith(folder + '/'));
  return found ? found[0] : null;
}

const rankOf = (folder) => RANKS.find(([name]) => name === folder)[1];

/** Every module a source text names in a static or dynamic import or a re-export. */
export function importedSpecifiers(source) {
  const patterns = [
    /^\s*(?:import|export)\b[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]/gm,
    /^\s*import\s*['"]([^'"]+)['"]/gm,
    /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g,
  ];
  return patterns.flatMap((pattern) => [...source.matchAll(pattern)].map((match) => match[1]));
}

/** The imported file relative to webui/, or null for a package. */
export function resolveSpecifier(importer, specifier) {
  if (specifier.startsWith('@/')) return path.posix.normalize(specifier.slice(2));
  if (specifier.startsWith('.')) return path.posix.join(path.posix.dirname(importer), specifier);
  return null;
}

/**
 * The imports that break the ranks, as "importer → imported" lines.
 * `files` maps each path relative to webui/ to its source text.
 */
export function wrongImports(files) {
  const wrong = [];
  for (const [file, source] of files) {
    const from = folderOf(file);
    if (from === null) continue;
    for (const specifier of importedSpecifiers(source)) {
      const target = resolveSpecifier(file, specifier);
      const to = target === null ? null : folderOf(target);
      if (to === null || to === from) continue;
      if (rankOf(to) >= rankOf(from)) wrong.push(`${file} → ${specifier} (${from} may not import ${to})`);
    }
  }
  return wrong;
}

function sourceFiles(root, dir = '') {
  return readdirSync(path.join(root, dir), { withFileTypes: true }).flatMap((entry) => {
    const relative = dir === '' ? entry.name : `${dir}/${entry.name}`;
    if (entry.isDirectory()) return SKIPPED.has(entry.name) ? [] : sourceFiles(root, relative);
    return SOURCE.test(entry.name) ? [relative] : [];
  });
}

/** The sources of webui/ (or `root`) by their path relative to it. */
export function readSources(root) {
  return new Map(sourceFiles(root).map((file) => [file, readFileSync(path.join(root, file), 'utf8')]));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const root = process.argv[2] ?? path.dirname(path.dirname(fileURLToPath(import.meta.url)));
  const wrong = wrongImports(readSources(root));
  for (const line of wrong) console.error(`upward or sideways import: ${line}`);
  if (wrong.length > 0) process.exit(1);
  console.log('imports follow the ranks');
}
