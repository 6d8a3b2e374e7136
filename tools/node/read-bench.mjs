#!/usr/bin/env node
// Times @gltf-transform/core reading a GLB from memory (NodeIO.readBinary),
// for the mesh comparison script. Prints one JSON line:
//   {"bytes": N, "best_seconds": S, "runs": R}
//   node read-bench.mjs FILE.glb [RUNS]
import { readFileSync } from 'node:fs';
import { NodeIO } from '@gltf-transform/core';

const [file, runsArg] = process.argv.slice(2);
if (!file) {
  console.error('usage: node read-bench.mjs FILE.glb [RUNS]');
  process.exit(2);
}
const runs = Number(runsArg || 5);
const bytes = new Uint8Array(readFileSync(file));
const io = new NodeIO();
let best = Infinity;
for (let i = 0; i < runs; i++) {
  const start = process.hrtime.bigint();
  const doc = await io.readBinary(bytes);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (doc.getRoot().listMeshes().length === 0) throw new Error('no mesh read');
  best = Math.min(best, seconds);
}
console.log(JSON.stringify({ bytes: bytes.length, best_seconds: best, runs }));
