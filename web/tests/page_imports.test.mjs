// The page's modules import in one direction: core/ and format/ sit below screens/ and dialogs/
// (the entry registers the screens with the core's render, which a screen or dialog calls for a
// new render), and no chain of imports in src/ comes back to where it started. The graph is
// esbuild's own (its metafile, every file of src/ an entry point), so it holds exactly the imports
// the page build follows.

import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';
import { build } from 'esbuild';

const webRoot = join(dirname(fileURLToPath(import.meta.url)), '..');

// A folder of src/ and the folders it must not import from.
const LAYERS = [
  ['core', ['screens', 'dialogs']],
  ['format', ['screens', 'dialogs']],
];

// The page's modules, as paths from web/ (the metafile's spelling).
function sourceFiles(folder = join(webRoot, 'src')) {
  return readdirSync(folder, { withFileTypes: true })
    .flatMap((entry) => {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) return sourceFiles(path);
      return entry.isFile() && entry.name.endsWith('.js') ? [relative(webRoot, path).split(sep).join('/')] : [];
    })
    .sort();
}

// The import graph of src/: each file to the files of src/ it imports (npm packages left out).
async function importGraph() {
  const result = await build({
    absWorkingDir: webRoot,
    entryPoints: sourceFiles(),
    bundle: true,
    format: 'esm',
    platform: 'browser',
    packages: 'external',
    loader: { '.md': 'text' },
    metafile: true,
    write: false,
    outdir: 'graph',
    logLevel: 'silent',
  });
  const graph = new Map();
  for (const [file, input] of Object.entries(result.metafile.inputs)) {
    if (!file.startsWith('src/')) continue;
    const targets = input.imports.filter((edge) => !edge.external && edge.path.startsWith('src/')).map((edge) => edge.path);
    graph.set(file, [...new Set(targets)].sort());
  }
  return graph;
}

function folderOf(file) {
  const parts = file.split('/');
  return parts.length > 2 ? parts[1] : '';
}

// Every import that reaches up, as `from -> to`.
function upwardEdges(graph) {
  const found = [];
  for (const [from, targets] of graph) {
    const forbidden = LAYERS.find(([folder]) => folder === folderOf(from))?.[1] ?? [];
    for (const to of targets) if (forbidden.includes(folderOf(to))) found.push(`${from} -> ${to}`);
  }
  return found.sort();
}

// The strongly connected components of more than one file (or of one file that imports itself),
// by Tarjan's algorithm; each is given as its sorted members.
function tangledComponents(graph) {
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const components = [];
  let next = 0;
  const visit = (file) => {
    index.set(file, next);
    low.set(file, next);
    next += 1;
    stack.push(file);
    onStack.add(file);
    for (const to of graph.get(file) ?? []) {
      if (!index.has(to)) {
        visit(to);
        low.set(file, Math.min(low.get(file), low.get(to)));
      } else if (onStack.has(to)) {
        low.set(file, Math.min(low.get(file), index.get(to)));
      }
    }
    if (low.get(file) !== index.get(file)) return;
    const members = [];
    let member;
    do {
      member = stack.pop();
      onStack.delete(member);
      members.push(member);
    } while (member !== file);
    if (members.length > 1 || (graph.get(file) ?? []).includes(file)) components.push(members.sort());
  };
  for (const file of [...graph.keys()].sort()) if (!index.has(file)) visit(file);
  return components;
}

// A shortest import chain from `start` back to itself inside `members`.
function shortestCycle(graph, members, start) {
  const inside = new Set(members);
  const cameFrom = new Map();
  const queue = [start];
  while (queue.length) {
    const file = queue.shift();
    for (const to of graph.get(file) ?? []) {
      if (!inside.has(to)) continue;
      if (to === start) {
        const chain = [file];
        while (chain[0] !== start) chain.unshift(cameFrom.get(chain[0]));
        return [...chain, start];
      }
      if (!cameFrom.has(to)) {
        cameFrom.set(to, file);
        queue.push(to);
      }
    }
  }
  return [start];
}

// Each import cycle as one line, the largest first: how many files it ties together, one chain
// through them, and the files themselves.
function importCycles(graph) {
  return tangledComponents(graph)
    .sort((a, b) => b.length - a.length || a[0].localeCompare(b[0]))
    .map((members) => {
      if (members.length === 1) return `${members[0]} imports itself`;
      const chain = shortestCycle(graph, members, members[0]).join(' -> ');
      return `${members.length} files import each other in a circle, e.g. ${chain}; the files: ${members.join(', ')}`;
    });
}

describe('the checks themselves', () => {
  const graphOf = (edges) => {
    const graph = new Map();
    for (const [from, to] of edges) {
      graph.set(from, [...(graph.get(from) ?? []), to]);
      if (!graph.has(to)) graph.set(to, []);
    }
    return graph;
  };

  test('name each upward import and nothing else', () => {
    const graph = graphOf([
      ['src/main.js', 'src/screens/gate.js'],
      ['src/screens/gate.js', 'src/core/render.js'],
      ['src/dialogs/signin.js', 'src/core/render.js'],
      ['src/screens/gate.js', 'src/dialogs/signin.js'],
      ['src/core/render.js', 'src/screens/gate.js'],
      ['src/core/render.js', 'src/core/state.js'],
      ['src/format/friendly.js', 'src/core/build-constants.js'],
      ['src/format/routes.js', 'src/dialogs/modal-markup.js'],
    ]);
    assert.deepEqual(upwardEdges(graph), [
      'src/core/render.js -> src/screens/gate.js',
      'src/format/routes.js -> src/dialogs/modal-markup.js',
    ]);
  });

  test('find every cycle, a self-import included, with a shortest chain through it', () => {
    const graph = graphOf([
      ['src/a.js', 'src/b.js'],
      ['src/b.js', 'src/c.js'],
      ['src/c.js', 'src/a.js'],
      ['src/b.js', 'src/a.js'],
      ['src/c.js', 'src/d.js'],
      ['src/d.js', 'src/d.js'],
      ['src/e.js', 'src/a.js'],
    ]);
    assert.deepEqual(importCycles(graph), [
      '3 files import each other in a circle, e.g. src/a.js -> src/b.js -> src/a.js; the files: src/a.js, src/b.js, src/c.js',
      'src/d.js imports itself',
    ]);
    assert.deepEqual(importCycles(graphOf([['src/a.js', 'src/b.js'], ['src/b.js', 'src/c.js']])), []);
  });
});

describe('the import graph of src/', () => {
  let built = null;
  const graph = () => (built ??= importGraph());

  test('covers every module, with the entry importing the screens', async () => {
    const files = await graph();
    assert.deepEqual([...files.keys()].filter((file) => file.endsWith('.js')).sort(), sourceFiles());
    assert.ok(files.get('src/main.js').includes('src/screens/shell.js'), files.get('src/main.js').join(', '));
  });

  test('no module of core/ or format/ imports from screens/ or dialogs/', async () => {
    assert.deepEqual(upwardEdges(await graph()), []);
  });

  test('no import cycle', async () => {
    assert.deepEqual(importCycles(await graph()), []);
  });
});
