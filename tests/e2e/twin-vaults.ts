// Writes two vaults of one size under one password (cheap key derivation),
// three entries each, titled "Alpha n" in the first and "Bravo n" in the
// second: one put in the other's place leaves its size as it was.
//   node bench/kdf/run.mjs tests/e2e/twin-vaults.ts <first> <second> <password>
import { writeFileSync } from 'node:fs';
import { CHEAP_KDF, setUpVaultEngine } from '../../src/vault/engine-node';
import { VaultSession } from '../../src/vault/kdbx-session';

const [first, second, password] = process.argv.slice(3);
if (!first || !second || !password) throw new Error('usage: twin-vaults.ts <first> <second> <password>');
setUpVaultEngine();

async function vault(title: string): Promise<Uint8Array> {
  const s = await VaultSession.create({ name: 'twin', password: password!, preset: '流畅', groups: ['办公'] }, CHEAP_KDF);
  for (let i = 0; i < 3; i++) s.createEntry({ title: `${title} ${i}`, userName: 'u', password: 'p', url: '', notes: '', group: '办公' });
  return s.toBytes();
}

// Salts, keys and identifiers are random, and the compressed size follows them by a byte now and then.
let found = false;
for (let tries = 0; tries < 50 && !found; tries++) {
  const [a, b] = [await vault('Alpha'), await vault('Bravo')];
  if (a.length !== b.length) continue;
  writeFileSync(first, a);
  writeFileSync(second, b);
  found = true;
}
if (!found) throw new Error('no two vaults of one size in 50 tries');
