// The pages' modules in layers: dependency-cruiser runs over ui/js with the rules in
// ui/dependency-cruiser.cjs and finds no import cycle, no import of a layer above, no view
// importing another view and no module that the two entry modules do not reach.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const ui = path.join(__dirname, '..', '..');
const config = require(path.join(ui, 'dependency-cruiser.cjs'));

// The violations of one cruise, grouped as the report names them.
function figures(violations) {
  const cycles = violations.filter((v) => v.rule.name === 'no-circular');
  // Each cycle is found from each of its imports: a ring is the set of modules in one.
  const rings = new Map();
  for (const v of cycles) {
    const ring = [...new Set([v.from, ...v.cycle.map((c) => c.name || c)])].sort();
    rings.set(ring.join(' '), ring);
  }
  const named = (prefix) => violations.filter((v) => v.rule.name.startsWith(prefix));
  return {
    rings: [...rings.values()],
    upward: [...named('up-'), ...named('editor-to-'), ...named('window-to-')],
    sideways: named('view-to-view'),
    unreachable: named('not-unreachable'),
    unresolvable: named('not-to-unresolvable'),
  };
}

// Merged rings: modules that share a cycle are in one ring.
function merged(rings) {
  const out = [];
  for (const ring of rings) {
    const touching = out.filter((o) => ring.some((m) => o.has(m)));
    const all = new Set(ring);
    for (const o of touching) { for (const m of o) all.add(m); out.splice(out.indexOf(o), 1); }
    out.push(all);
  }
  return out.map((s) => [...s].sort());
}

test('the modules of ui/js import one way down', async () => {
  const { cruise } = await import('dependency-cruiser');
  const result = await cruise(['js'], {
    baseDir: ui, validate: true, ruleSet: { forbidden: config.forbidden }, ...config.options,
  });
  const violations = result.output.summary.violations;
  const f = figures(violations);
  const rings = merged(f.rings);
  const line = (v) => `${v.rule.name}: ${v.from} -> ${v.to}`;
  console.log(`dependency-cruiser over ui/js: ${result.output.summary.totalCruised} modules, ` +
    `${result.output.summary.totalDependenciesCruised} imports; ${rings.length} cycles ` +
    `(${rings.map((r) => r.length + ' modules').join(', ') || 'none'}), ${f.upward.length} imports upward, ` +
    `${f.sideways.length} from a view to a view, ${f.unreachable.length} unreachable`);
  assert.deepEqual(rings, [], 'import cycles');
  assert.deepEqual(f.upward.map(line), [], 'imports of a layer above');
  assert.deepEqual(f.sideways.map(line), [], 'views importing views');
  assert.deepEqual(f.unreachable.map((v) => v.to), [], 'modules no entry reaches');
  assert.deepEqual(f.unresolvable.map(line), [], 'imports of missing files');
  assert.deepEqual(violations.filter((v) => v.rule.severity !== 'error'), []);
});
