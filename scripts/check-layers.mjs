// node scripts/check-layers.mjs [tree] — the include and import rules that keep the
// tree's layers readable, checked on the sources as they stand (run by `make
// test-page`). Exits 1 naming every include or import that breaks a rule.
//
// The host (src-host/): its folders stand in this order, and a file includes
// only its own folder and the folders before it; shell/ and platform/ sit
// side by side above the bridge (each may include everything below them, not
// each other), then main.cpp, then the tests. A unit (x.h with its x.cpp)
// includes no unit that includes it back, directly or round a loop.
//
// The page (src/): no import loop at all, type-only imports included, since
// a loop of types is still two modules that can only be read together; the
// engine imports nothing of the project outside src/engine/, and only the
// vault's adapters over the engine import it.
import { readFileSync, readdirSync, existsSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const ROOT = path.resolve(process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '..'));

// Host folders by rank; a file may include ranks up to its own. Equal ranks
// of different folders are siblings that may not include each other.
const HOST_LAYERS = [['core'], ['settings'], ['vault'], ['desktop'], ['bridge'], ['shell', 'platform'], ['main.cpp'], ['tests']];

// Who may import the engine (src/engine/), besides the engine itself and the
// tests. `typeOnly` holds an importer to `import type`.
const ENGINE_USERS = [
  { match: /^src\/vault\/kdbx[^/]*\.ts$/, typeOnly: false },
  { match: /^src\/vault\/engine-node\.ts$/, typeOnly: false },
  // The Argon2 adapters are typed by the engine's own Argon2 function type.
  { match: /^src\/vault\/argon2\.ts$/, typeOnly: true },
];

const rel = (p) => path.relative(ROOT, p).split(path.sep).join('/');

function walk(dir, keep) {
  const out = [];
  if (!existsSync(dir)) return out;
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) out.push(...walk(p, keep));
    else if (keep(name)) out.push(p);
  }
  return out.sort();
}

/** Strongly connected components of more than one node (or a node importing itself), by Tarjan. */
function loops(graph) {
  let index = 0;
  const idx = new Map();
  const low = new Map();
  const stack = [];
  const on = new Set();
  const found = [];
  const visit = (v) => {
    idx.set(v, index);
    low.set(v, index++);
    stack.push(v);
    on.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!idx.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (on.has(w)) low.set(v, Math.min(low.get(v), idx.get(w)));
    }
    if (low.get(v) === idx.get(v)) {
      const part = [];
      let w;
      do {
        w = stack.pop();
        on.delete(w);
        part.push(w);
      } while (w !== v);
      if (part.length > 1 || graph.get(v)?.has(v)) found.push(part.sort());
    }
  };
  for (const v of [...graph.keys()].sort()) if (!idx.has(v)) visit(v);
  return found;
}

/** One concrete loop through the component's first member, as a path back to it. */
function loopPath(graph, part) {
  const inside = new Set(part);
  const start = part[0];
  const from = new Map([[start, null]]);
  const queue = [start];
  while (queue.length) {
    const v = queue.shift();
    for (const w of [...(graph.get(v) ?? [])].sort()) {
      if (!inside.has(w)) continue;
      if (w === start) {
        const trail = [];
        for (let u = v; u !== null; u = from.get(u)) trail.unshift(u);
        return [...trail, start];
      }
      if (!from.has(w)) {
        from.set(w, v);
        queue.push(w);
      }
    }
  }
  return part;
}

// ---------------------------------------------------------------- host

function hostRank(file) {
  const top = file.split('/')[1];
  const rank = HOST_LAYERS.findIndex((names) => names.includes(top));
  return rank < 0 ? undefined : { rank, folder: top };
}

const INCLUDE = /^\s*#\s*include\s+"([^"]+)"/;

/** Includes that resolve to a file of src-host/ (beside the includer, then from the root); generated headers are not ours. */
function hostIncludes(file) {
  const out = [];
  readFileSync(path.join(ROOT, file), 'utf8').split('\n').forEach((line, i) => {
    const m = INCLUDE.exec(line);
    if (!m) return;
    for (const base of [path.dirname(path.join(ROOT, file)), path.join(ROOT, 'src-host')]) {
      const target = path.join(base, m[1]);
      if (existsSync(target)) {
        out.push({ target: rel(target), line: i + 1 });
        return;
      }
    }
  });
  return out;
}

const unitOf = (file) => file.replace(/\.(h|hpp|c|cc|cpp)$/, '');

function checkHost(problems) {
  const files = walk(path.join(ROOT, 'src-host'), (n) => /\.(h|hpp|c|cc|cpp)$/.test(n)).map(rel);
  const units = new Map();
  for (const file of files) {
    const from = hostRank(file);
    if (!from) problems.push(`${file}: a folder outside the host's layers (${HOST_LAYERS.flat().join(', ')})`);
    const unit = unitOf(file);
    if (!units.has(unit)) units.set(unit, new Set());
    for (const { target, line } of hostIncludes(file)) {
      const to = hostRank(target);
      if (from && to && (to.rank > from.rank || (to.rank === from.rank && to.folder !== from.folder))) {
        problems.push(`${file}:${line}: includes ${target}, ${to.rank > from.rank ? 'a layer above it' : 'its sibling layer'} (${from.folder} may include ${HOST_LAYERS.slice(0, from.rank).flat().join(', ') || 'nothing below it'})`);
      }
      if (unitOf(target) !== unit) units.get(unit).add(unitOf(target));
    }
  }
  for (const part of loops(units)) {
    problems.push(`src-host include loop: ${loopPath(units, part).join(' → ')}`);
  }
}

// ---------------------------------------------------------------- page

/** The module specifiers a file imports, with whether each import brings types only. */
function pageImports(file) {
  const text = readFileSync(path.join(ROOT, file), 'utf8');
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, false, ts.ScriptKind.TS);
  const out = [];
  const add = (specifier, typeOnly, node) => {
    out.push({ specifier, typeOnly, line: sf.getLineAndCharacterOfPosition(node.getStart(sf)).line + 1 });
  };
  const visit = (node) => {
    if (ts.isImportDeclaration(node) && ts.isStringLiteral(node.moduleSpecifier)) {
      const c = node.importClause;
      const typeOnly = !!c && (c.isTypeOnly || (!c.name && !!c.namedBindings && ts.isNamedImports(c.namedBindings) &&
        c.namedBindings.elements.length > 0 && c.namedBindings.elements.every((e) => e.isTypeOnly)));
      add(node.moduleSpecifier.text, typeOnly, node);
    } else if (ts.isExportDeclaration(node) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      add(node.moduleSpecifier.text, node.isTypeOnly, node);
    } else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword &&
      node.arguments.length === 1 && ts.isStringLiteral(node.arguments[0])) {
      add(node.arguments[0].text, false, node);
    } else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument) && ts.isStringLiteral(node.argument.literal)) {
      add(node.argument.literal.text, true, node);
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return out;
}

/** A relative specifier as the project file it names, or undefined for a package or a file elsewhere. */
function resolvePage(file, specifier) {
  if (!specifier.startsWith('.')) return undefined;
  const base = path.join(path.dirname(path.join(ROOT, file)), specifier);
  for (const p of [base, `${base}.ts`, base.replace(/\.js$/, '.ts'), path.join(base, 'index.ts')]) {
    if (existsSync(p) && statSync(p).isFile()) return rel(p);
  }
  return rel(base);
}

const isTest = (file) => /\.test\.ts$/.test(file);

function checkPage(problems) {
  const files = walk(path.join(ROOT, 'src'), (n) => n.endsWith('.ts')).map(rel);
  const graph = new Map(files.map((f) => [f, new Set()]));
  for (const file of files) {
    const inEngine = file.startsWith('src/engine/');
    for (const { specifier, typeOnly, line } of pageImports(file)) {
      const target = resolvePage(file, specifier);
      if (!target) continue;
      graph.get(file).add(target);
      if (inEngine && !target.startsWith('src/engine/') && !isTest(file)) {
        problems.push(`${file}:${line}: the engine imports ${target}, outside itself`);
      }
      if (!inEngine && target.startsWith('src/engine/') && !isTest(file)) {
        const user = ENGINE_USERS.find((u) => u.match.test(file));
        if (!user) problems.push(`${file}:${line}: imports the engine (${target}); only the vault's adapters over it may`);
        else if (user.typeOnly && !typeOnly) problems.push(`${file}:${line}: imports values of the engine (${target}); it may import types only`);
      }
    }
  }
  for (const part of loops(graph)) {
    const trail = loopPath(graph, part).join(' → ');
    problems.push(`src import loop: ${trail}`);
  }
}

const problems = [];
checkHost(problems);
checkPage(problems);
if (problems.length) {
  for (const p of problems) console.error(`check-layers: ${p}`);
  console.error(`check-layers: ${problems.length} problem${problems.length === 1 ? '' : 's'}`);
  process.exit(1);
}
console.log('check-layers: the host\'s folders and the page\'s imports keep their layers');
