export const RANKS: ReadonlyArray<readonly [string, number]>;
export function folderOf(file: string): string | null;
export function importedSpecifiers(source: string): string[];
export function resolveSpecifier(importer: string, specifier: string): string | null;
export function wrongImports(files: Map<string, string>): string[];
export function readSources(root: string): Map<string, string>;
