#!/usr/bin/env node
'use strict';
// Logs the machine's snapshot as JSON Lines: one document a line, every
// second (or --every MS), for ever or --count N times. Pipe it into jq or a
// file:  node examples/snapshot-jsonl.js --count 5 > machine.jsonl
const { parseArgs } = require('node:util');
const path = require('node:path');

// The installed package, else the one of the checkout this example is in.
function load() {
  if (process.env.TELVAR_NODE_MODULE) return require(process.env.TELVAR_NODE_MODULE);
  try {
    return require('telvar');
  } catch (err) {
    if (err.code !== 'MODULE_NOT_FOUND') throw err;
    return require(path.join(__dirname, '..', 'node'));
  }
}
const telvar = load();

const { values } = parseArgs({
  options: {
    every: { type: 'string', default: '1000' },
    count: { type: 'string', default: '0' },
  },
});
const every = Number(values.every);
const count = Number(values.count);
if (!Number.isInteger(every) || every < 1) throw new RangeError('--every must be a whole number of milliseconds, 1 or more');
if (!Number.isInteger(count) || count < 0) throw new RangeError('--count must be a whole number, 0 (for ever) or more');

telvar.setInterval(every);
telvar.init(); // the first line already has rates
let written = 0;
const timer = setInterval(() => {
  process.stdout.write(`${JSON.stringify({ time: new Date().toISOString(), ...telvar.snapshot() })}\n`);
  if (count && ++written >= count) clearInterval(timer);
}, every);
process.on('SIGINT', () => clearInterval(timer));
