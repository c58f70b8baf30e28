// Writes a vault of N generated entries. By default its KDF is cheap, so that
// unlocking it in the webview costs next to nothing and the figures are the
// views' own; given an iteration count, it is Argon2id over 1 MiB with that
// many passes instead (a slow unlock, for the cancel check), or given a
// preset's name that preset's KDF; either derived natively through Python's
// argon2-cffi so that writing it does not take as long.
//   node bench/kdf/run.mjs bench/ui/make-vault.ts <file> <entries> <password> [iterations | preset]
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { CHEAP_KDF, setUpVaultEngine } from '../../src/vault/engine-node';
import type { Argon2Fn } from '../../src/engine/index';
import { KDF_PRESETS, presetToKdfParams, type PresetName } from '../../src/vault/kdf';
import { benchVault } from './vault-content';

const [file, count, password, iterations] = process.argv.slice(3);
if (!file || !count || !password) throw new Error('usage: make-vault.ts <file> <entries> <password> [iterations | preset]');

const ARGON2_PY = `
import sys, argon2.low_level as l
pw, salt, m, t, n, p, typ, v = sys.argv[1:]
sys.stdout.write(l.hash_secret_raw(bytes.fromhex(pw), bytes.fromhex(salt), time_cost=int(t), memory_cost=int(m),
  parallelism=int(p), hash_len=int(n), type=l.Type.ID if typ == '2' else l.Type.D, version=int(v)).hex())`;
const hex = (b: Uint8Array) => Buffer.from(b).toString('hex');
const native: Argon2Fn = async (pw, salt, memoryKiB, iters, length, parallelism, type, version) =>
  new Uint8Array(Buffer.from(execFileSync('/usr/bin/python3', ['-c', ARGON2_PY, hex(pw), hex(salt),
    String(memoryKiB), String(iters), String(length), String(parallelism), String(type), String(version)]).toString(), 'hex'));

const slow = iterations !== undefined;
setUpVaultEngine(slow ? native : undefined);
const preset = iterations !== undefined && iterations in KDF_PRESETS ? (iterations as PresetName) : undefined;
const kdf = preset
  ? presetToKdfParams(KDF_PRESETS[preset])
  : slow
    ? { memoryBytes: 1024 * 1024, iterations: Number(iterations), parallelism: 1, version: 0x13, saltBytes: 32 }
    : CHEAP_KDF;
const s = await benchVault(Number(count), password, kdf);
writeFileSync(file, await s.toBytes());
