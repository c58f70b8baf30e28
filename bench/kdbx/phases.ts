// Where the open of a 10,000-entry vault goes, step by step, under Node:
// UTF-8 decoding of the whole document (for scale: the read decodes only
// the text it keeps), the XML read (and the bare walk of the same bytes,
// building nothing), the whole open, the session's entry list and
// the list's sort. Medians of RUNS, in ms.
//   node bench/kdf/run.mjs bench/kdbx/phases.ts   # node --expose-gc …: also the heap the read's tree holds
import { CHEAP_KDF, setUpVaultEngine } from '../../src/vault/engine-node';
import { VaultSession } from '../../src/vault/kdbx-session';
import { compareEntries } from '../../src/vault/model';
import { benchVault } from '../ui/vault-content';
import { Keystream } from '../../src/engine/crypto';
import { utf8Decode, utf8Encode } from '../../src/engine/bytes';
import { openXml } from '../../src/engine/xml-cursor';
import { readXml } from '../../src/engine/xml-read';
import { writeXml } from '../../src/engine/xml-write';
import { collectPool } from '../../src/engine/xml-write';

const ENTRIES = Number(process.env.ENTRIES ?? 10000);
const RUNS = Number(process.env.RUNS ?? 7);
const PW = 'bench-password';
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
async function time(name: string, f: (run: number) => unknown): Promise<void> {
  const xs: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    await f(i);
    xs.push(performance.now() - t0);
  }
  console.log(`${name.padEnd(28)} ${median(xs).toFixed(1).padStart(7)} ms  (${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)})`);
}

setUpVaultEngine();
const s = await benchVault(ENTRIES, PW, CHEAP_KDF);
const bytes = await s.toBytes();
const db = (s as unknown as { db: Parameters<typeof writeXml>[0] & { header: { versionMajor: number; versionMinor: number } } }).db;
const key = new Uint8Array(32).fill(7);
const nonce = new Uint8Array(12).fill(9);
const xml = writeXml(db, { versionMajor: 4, versionMinor: 0, pool: collectPool(db.root), stream: Keystream.chacha20(key, nonce) });
const xmlBytes = utf8Encode(xml);
console.log(`${ENTRIES} entries, document ${(xmlBytes.length / 1048576).toFixed(2)} MiB, file ${(bytes.length / 1048576).toFixed(2)} MiB`);

await time('utf8 decode (whole)', () => utf8Decode(xmlBytes));
await time('walk (build nothing)', () => {
  const cur = openXml(xmlBytes);
  const walk = (d: number) => {
    while (cur.next(d)) {
      const dd = cur.depth;
      if (/^(Meta|Root|Group|Entry|History|Times|String|AutoType|Association|MemoryProtection|DeletedObjects|CustomData|Item|Binary)$/.test(cur.tag())) walk(dd);
      else cur.text();
    }
  };
  walk(1);
  cur.finish();
});
await time('readXml', () => readXml(xmlBytes, Keystream.chacha20(key, nonce), []));
// With node --expose-gc: the heap the tree of one read holds.
const gc = (globalThis as { gc?: () => void }).gc;
if (gc) {
  gc();
  const before = process.memoryUsage().heapUsed;
  const tree = readXml(xmlBytes, Keystream.chacha20(key, nonce), []);
  gc();
  console.log(`${'heap the read tree holds'.padEnd(28)} ${((process.memoryUsage().heapUsed - before) / 1048576).toFixed(1).padStart(7)} MiB`);
  void tree.root;
}
await time('open (whole)', () => VaultSession.open(bytes, PW));
const sessions: VaultSession[] = [];
for (let i = 0; i < RUNS; i++) sessions.push(await VaultSession.open(bytes, PW));
await time('entries() of a fresh open', (i) => sessions[i]!.entries());
const opened = sessions[0]!;
const list = opened.entries();
await time('sort', () => [...list].sort(compareEntries));
await time('save (toBytes)', () => opened.toBytes());
