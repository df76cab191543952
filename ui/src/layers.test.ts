// The page's layering, read from its import graph: the entry on top, the
// panels under it, the stores under them, and the command and formatting
// modules under the stores, with the generated records at the bottom. A
// panel takes from its own folder and the views' common pieces, never from
// another panel; nothing imports upwards, and no modules import each other
// in a circle.
import { describe, expect, it } from 'vitest';

type Graph = Map<string, string[]>;

// A module's layer by its place under ui/src; higher may import lower.
function layerOf(file: string): number | undefined {
  if (file.startsWith('generated/')) return 0;
  if (file === 'commands.ts' || file === 'format.ts') return 1;
  if (file.startsWith('stores/')) return 2;
  if (file.startsWith('views/')) return 3;
  if (file === 'main.tsx') return 4;
  return undefined;
}

const layerNames = ['generated records', 'commands and formatting', 'stores', 'views', 'entry'];

// The panel folder a view lives in; `app` composes the panels and `common`
// holds what several of them use.
function panelOf(file: string): string | undefined {
  return /^views\/([^/]+)\//.exec(file)?.[1];
}

// What is wrong with a graph of modules (paths relative to ui/src).
function layerProblems(graph: Graph): string[] {
  const problems: string[] = [];
  for (const [from, targets] of graph) {
    const own = layerOf(from);
    if (own === undefined) {
      problems.push(`${from} belongs to no layer (the entry, commands.ts, format.ts, stores/, views/ or generated/)`);
      continue;
    }
    for (const to of targets) {
      const theirs = layerOf(to);
      if (theirs === undefined) continue;
      if (theirs > own) problems.push(`${from} (${layerNames[own]}) imports ${to} (${layerNames[theirs]})`);
      const a = panelOf(from);
      const b = panelOf(to);
      if (a && b && a !== b && a !== 'app' && b !== 'common')
        problems.push(`${from} (panel ${a}) imports ${to} of the panel ${b}`);
    }
  }
  for (const circle of circles(graph)) problems.push(`import circle: ${circle.join(' -> ')}`);
  return problems;
}

// Each circle of imports once, as the path that closes it.
function circles(graph: Graph): string[][] {
  const found: string[][] = [];
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (node: string) => {
    state.set(node, 'open');
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 'open') found.push([...path.slice(path.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(node, 'done');
  };
  for (const node of [...graph.keys()].sort()) if (!state.has(node)) visit(node);
  return found;
}

// The page's modules and their text, by path under ui/src.
const sources = Object.fromEntries(Object.entries(import.meta.glob<string>(['./**/*.ts', './**/*.tsx', '!./**/*.test.ts', '!./**/*.d.ts'],
  { query: '?raw', import: 'default', eager: true })).map(([path, text]) => [path.slice(2), text]));

// A relative import resolved against the importing module's folder.
function resolve(from: string, spec: string): string {
  const parts = from.split('/').slice(0, -1);
  for (const part of spec.split('/')) {
    if (part === '..') parts.pop();
    else if (part !== '.') parts.push(part);
  }
  return parts.join('/');
}

// The page's own modules each module imports (statically, dynamically or
// for its types), as paths under ui/src.
function importGraph(): { graph: Graph; unresolved: string[] } {
  const graph: Graph = new Map();
  const unresolved: string[] = [];
  const specifier = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)'(\.[^']*)'/g;
  for (const [file, text] of Object.entries(sources)) {
    const targets: string[] = [];
    for (const [, spec] of text.matchAll(specifier)) {
      const base = resolve(file, spec);
      const target = [base, `${base}.ts`, `${base}.tsx`].find((p) => p in sources);
      if (target) targets.push(target);
      else if (!/\.(css|svg|png)$/.test(spec)) unresolved.push(`${file}: ${spec}`);
    }
    graph.set(file, targets);
  }
  return { graph, unresolved };
}

describe('the layering check', () => {
  it.each([
    ['a store importing a panel', [['stores/market/market.ts', ['views/chart/Chart.tsx']]],
      'stores/market/market.ts (stores) imports views/chart/Chart.tsx (views)'],
    ['the command module importing a store', [['commands.ts', ['stores/notices/notify.ts']]],
      'commands.ts (commands and formatting) imports stores/notices/notify.ts (stores)'],
    ['a panel importing another panel', [['views/ticket/Ticket.tsx', ['views/terminal/Terminal.tsx']]],
      'views/ticket/Ticket.tsx (panel ticket) imports views/terminal/Terminal.tsx of the panel terminal'],
    ['a module beside the entry', [['market.ts', []]],
      'market.ts belongs to no layer (the entry, commands.ts, format.ts, stores/, views/ or generated/)'],
    ['a circle', [['stores/a.ts', ['stores/b.ts']], ['stores/b.ts', ['stores/c.ts']], ['stores/c.ts', ['stores/a.ts']]],
      'import circle: stores/a.ts -> stores/b.ts -> stores/c.ts -> stores/a.ts'],
  ] as [string, [string, string[]][], string][])('finds %s', (_, edges, problem) => {
    expect(layerProblems(new Map(edges))).toEqual([problem]);
  });

  it('lets panels take stores, commands, formatting and the common views, and the app compose panels', () => {
    expect(layerProblems(new Map([
      ['main.tsx', ['views/app/App.tsx', 'stores/index.ts']],
      ['views/app/App.tsx', ['views/chart/Chart.tsx', 'views/ticket/Ticket.tsx']],
      ['views/chart/Chart.tsx', ['views/chart/levelDrag.ts', 'views/common/sized.ts', 'stores/charts/charts.ts', 'commands.ts', 'format.ts']],
      ['stores/charts/charts.ts', ['stores/charts/chart.ts', 'commands.ts', 'generated/records.ts']],
    ]))).toEqual([]);
  });
});

describe('the page', () => {
  it('keeps its layers', () => {
    const { graph, unresolved } = importGraph();
    expect(unresolved).toEqual([]);
    expect(graph.size).toBeGreaterThan(0);
    expect(layerProblems(graph)).toEqual([]);
  });
});
