// Load and save of a 10,000-entry vault through the session, with a cheap
// KDF so that the figure is the engine's own work (XML, protected values,
// gzip, cipher, HMAC), against keepassxc-cli opening and exporting the same
// file, and against pykeepass saving it (the save alone, timed inside its
// process after the open). The engine reads XML with its own parser, as it
// does in the page.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { CHEAP_KDF, setUpVaultEngine } from '../../src/vault/engine-node';
import { VaultSession } from '../../src/vault/kdbx-session';
import { pykeepassSaveMs } from '../peers.mjs';

const ENTRIES = Number(process.env.ENTRIES ?? 10000);
const RUNS = Number(process.env.RUNS ?? 3);
const PW = 'bench-password';

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const time = async (f: () => Promise<unknown> | unknown) => {
  const start = performance.now();
  await f();
  return performance.now() - start;
};

setUpVaultEngine();
const cats = ['服务器', '办公', '数据库', '云服务', 'Personal', 'Finance', 'Travel', 'Games'];
const s = await VaultSession.create({ name: 'bench', password: PW, preset: '均衡', groups: cats }, CHEAP_KDF);
for (let i = 0; i < ENTRIES; i++) {
  s.createEntry({
    title: `条目 ${i} Entry`,
    userName: `user${i}@example.org`,
    password: `Fake!${(i * 7919).toString(36)}-${i}`,
    url: `https://host${i % 97}.example.org/login`,
    notes: i % 3 === 0 ? `第一行 ${i}\n第二行\tmore text for the notes field` : '',
    group: cats[i % cats.length]!,
  });
}

const saves: number[] = [];
let bytes = new Uint8Array();
for (let i = 0; i < RUNS; i++) saves.push(await time(async () => (bytes = await s.toBytes())));
const loads: number[] = [];
for (let i = 0; i < RUNS; i++) loads.push(await time(() => VaultSession.open(bytes, PW)));

const dir = mkdtempSync(path.join(tmpdir(), 'bench-kdbx-'));
const file = path.join(dir, 'bench.kdbx');
writeFileSync(file, bytes);
const peer: number[] = [];
let peerOk = true;
for (let i = 0; i < RUNS; i++) {
  try {
    peer.push(
      await time(() => execFileSync('keepassxc-cli', ['export', '-q', '-f', 'xml', file], { input: PW + '\n', maxBuffer: 1 << 30 })),
    );
  } catch {
    peerOk = false;
    break;
  }
}
// pykeepass's own save of the same vault, open excluded.
const pySave = pykeepassSaveMs(file, PW, RUNS);
rmSync(dir, { recursive: true, force: true });

const load = median(loads);
const save = median(saves);
console.log(`${ENTRIES} entries, ${(bytes.length / 1048576).toFixed(2)} MiB file, Argon2id 64 KiB (median of ${RUNS})`);
console.log(`load (open)          ${load.toFixed(0).padStart(6)} ms`);
console.log(`save (toBytes)       ${save.toFixed(0).padStart(6)} ms`);
if (peerOk) {
  const p = median(peer);
  console.log(`keepassxc-cli export ${p.toFixed(0).padStart(6)} ms  (open + XML export, process start included)`);
  console.log(`ratio load/peer      ${(load / p).toFixed(2)}`);
  console.log(`ratio save/peer      ${(save / p).toFixed(2)}`);
} else {
  console.log('keepassxc-cli not available or failed: no peer figure');
}
if (pySave !== undefined && Number.isFinite(pySave)) {
  console.log(`pykeepass save       ${pySave.toFixed(0).padStart(6)} ms  (in its process, the open excluded)`);
  console.log(`ratio save/pykeepass ${(save / pySave).toFixed(2)}`);
} else {
  console.log('pykeepass not available or failed: no save peer');
}
