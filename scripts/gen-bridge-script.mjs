// Turns the page's bridge script (src-host/shell/bridge.js) into a C++
// source holding it as one raw string. The file's leading comment lines
// are its notes for readers and stay out: the page gets exactly the
// function expression that follows them.
import { readFileSync, writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

// What the page gets of the file's text (its unit test loads the same).
export function scriptBody(source) {
  const lines = source.split('\n');
  let first = 0;
  while (first < lines.length && lines[first].startsWith('//')) first++;
  return lines.slice(first).join('\n').replace(/\n$/, '');
}

function main() {
  const [inFile, outFile] = process.argv.slice(2);
  if (!inFile || !outFile) {
    console.error('usage: gen-bridge-script.mjs bridge.js OUT.cpp');
    process.exit(2);
  }
  const body = scriptBody(readFileSync(inFile, 'utf8'));
  if (body.includes(')JS"')) {
    console.error(`${inFile}: holds the raw string's closing ")JS\\"" and cannot be embedded`);
    process.exit(1);
  }
  writeFileSync(outFile, '// Generated from src-host/shell/bridge.js. Do not edit.\n' +
    'namespace shell {\nextern const char* const BRIDGE_SCRIPT_BODY;\n' +
    `const char* const BRIDGE_SCRIPT_BODY = R"JS(${body})JS";\n}  // namespace shell\n`);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) main();
