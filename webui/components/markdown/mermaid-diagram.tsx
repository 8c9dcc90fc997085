import { useEffect, useState, type ReactNode } from 'react';
import { useThemeSetting } from './env';
import { useRenderContext } from './render-context';

type Mermaid = (typeof import('mermaid'))['default'];

let loading: Promise<Mermaid> | null = null;
let configuredTheme = '';
let nextId = 0;

/** The diagram library is large: it is loaded the first time a reply holds a diagram. */
function loadMermaid(): Promise<Mermaid> {
  loading ??= import('mermaid').then((module) => module.default);
  return loading;
}

/**
 * Diagrams come from model text: strict security (no scripts, no click handlers, sanitised labels) and labels
 * drawn as SVG text rather than HTML.
 */
function configure(mermaid: Mermaid, theme: 'dark' | 'default') {
  if (configuredTheme === theme) return;
  mermaid.initialize({
    startOnLoad: false,
    securityLevel: 'strict',
    htmlLabels: false,
    flowchart: { htmlLabels: false },
    suppressErrorRendering: true,
    maxTextSize: 50_000,
    theme,
  });
  configuredTheme = theme;
}

function diagramTheme(setting: string): 'dark' | 'default' {
  if (setting === 'dark') return 'dark';
  if (setting === 'light') return 'default';
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'default';
}

/** Draws the diagram as an SVG string; null when the text is not a diagram the library can draw. */
export async function drawDiagram(source: string, theme: 'dark' | 'default'): Promise<string | null> {
  try {
    const mermaid = await loadMermaid();
    configure(mermaid, theme);
    const { svg } = await mermaid.render(`mermaid-diagram-${nextId++}`, source);
    return svg;
  } catch (error) {
    console.warn('[markdown] diagram not drawn:', error);
    return null;
  }
}

/**
 * A "mermaid" code block: drawn as a diagram once the reply has ended (a text still arriving is rarely a
 * whole diagram); its source shows meanwhile and whenever the diagram cannot be drawn.
 */
export function MermaidDiagram({ source, fallback }: { source: string; fallback: ReactNode }) {
  const { steaming } = useRenderContext();
  const theme = diagramTheme(useThemeSetting());
  const [drawn, setDrawn] = useState<{ source: string; theme: string; svg: string | null } | null>(null);

  useEffect(() => {
    if (steaming) return;
    let current = true;
    void drawDiagram(source, theme).then((svg) => current && setDrawn({ source, theme, svg }));
    return () => {
      current = false;
    };
  }, [source, theme, steaming]);

  if (steaming || !drawn || drawn.source !== source || drawn.svg === null) return <>{fallback}</>;
  return <div className="mermaid-diagram" dangerouslySetInnerHTML={{ __html: drawn.svg }} />;
}
