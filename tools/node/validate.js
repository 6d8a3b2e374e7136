#!/usr/bin/env node
// Runs the Khronos glTF validator on GLB files. For each file prints one line
// "<path>: <errors> errors, <warnings> warnings", then one line per error and
// warning. Exit status: 0 when no file has errors, 1 when one has, 2 when the
// validator cannot run.
'use strict';
const fs = require('fs');

let validator;
try {
  validator = require('gltf-validator');
} catch (e) {
  console.error('gltf-validator is not installed: run scripts/setup (npm ci in tools/node)');
  process.exit(2);
}

async function main() {
  let failed = false;
  for (const path of process.argv.slice(2)) {
    const bytes = new Uint8Array(fs.readFileSync(path));
    const report = await validator.validateBytes(bytes, {maxIssues: 200, format: 'glb'});
    const issues = report.issues;
    console.log(`${path}: ${issues.numErrors} errors, ${issues.numWarnings} warnings`);
    for (const m of issues.messages) {
      if (m.severity > 1) continue;
      const kind = m.severity === 0 ? 'error' : 'warning';
      console.log(`  ${kind} ${m.code} ${m.pointer || ''} ${m.message}`);
    }
    if (issues.numErrors > 0) failed = true;
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(String(e && e.stack || e));
  process.exit(2);
});
