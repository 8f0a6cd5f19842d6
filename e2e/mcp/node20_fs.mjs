// Node 20 has no fs.globSync, which the conformance runner imports by name
// at load. Preloaded with `node --import ./node20_fs.mjs`, this hands that
// package a copy of fs with a small stand-in; on a Node that has globSync
// the real one is used.
import fs from 'node:fs';
import { register } from 'node:module';

if (typeof fs.globSync !== 'function') {
  register('./node20_fs_hooks.mjs', import.meta.url);
}
