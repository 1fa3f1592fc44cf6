'use strict';
// Puts the telvar shared library inside the package before it is packed, so
// that an installed package works with no setting. The library needs nothing
// beyond libc, so the copy runs wherever the build machine's libc does.
// Source: TELVAR_LIBRARY, else the build tree beside the package.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const source = process.env.TELVAR_LIBRARY || path.resolve(root, '..', 'build', 'libtelvar.so');
if (!fs.existsSync(source)) {
  console.error(`bundle-library: no library at ${source}; build it first or set TELVAR_LIBRARY`);
  process.exit(1);
}
fs.mkdirSync(path.join(root, 'lib'), { recursive: true });
fs.copyFileSync(fs.realpathSync(source), path.join(root, 'lib', 'libtelvar.so'));
