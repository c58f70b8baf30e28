// Key-derivation parameters outside the bounds are refused before any
// derivation, and a derivation under way can be cancelled without blocking
// the event loop.
import { beforeAll, describe, expect, it } from 'vitest';
import { Kdbx, KdbxError, KDF_BOUNDS, KdfId, ProtectedValue, VarType, CrsAlgorithm, installArgon2 } from './index';
import { readOuterHeader } from './header';
import { cred, installFakeArgon2, outcome, withKdfParameters, type Argon2Call } from './testing';

let calls: Argon2Call[];
beforeAll(() => {
  calls = installFakeArgon2();
});

function sample(): Kdbx {
  const db = Kdbx.create(cred(), 'Bounds');
  const e = db.createEntry(db.createGroup(db.root, 'G'));
  e.setField('Password', ProtectedValue.fromText('x'));
  db.header.kdfParameters!.set('M', VarType.UInt32, 64 * 1024);
  db.header.kdfParameters!.set('P', VarType.UInt32, 1);
  return db;
}

const MiB = 1024 * 1024;

describe('Argon2 parameters', () => {
  let good: Uint8Array;
  beforeAll(async () => {
    good = await sample().save();
  });

  // Accepted values derive (the changed header then gives another key: InvalidKey).
  it.each([
    ['iterations 2^32 − 1', (d: any) => d.set('I', VarType.UInt32, 0xffffffff), 'UnsupportedParameters: iterations = 4294967295 (1..100000)'],
    ['64-bit iterations 2^63', (d: any) => d.set('I', VarType.UInt64, 2n ** 63n), 'UnsupportedParameters: iterations = 9223372036854775808 (1..100000)'],
    ['iterations 100,001', (d: any) => d.set('I', VarType.UInt32, 100_001), 'UnsupportedParameters: iterations = 100001 (1..100000)'],
    ['iterations 100,000', (d: any) => d.set('I', VarType.UInt32, 100_000), 'InvalidKey'],
    ['parallelism 0', (d: any) => d.set('P', VarType.UInt32, 0), 'UnsupportedParameters: parallelism = 0 (1..256)'],
    ['parallelism 257', (d: any) => d.set('P', VarType.UInt32, 257), 'UnsupportedParameters: parallelism = 257 (1..256)'],
    ['parallelism 256 with 2 MiB', (d: any) => (d.set('P', VarType.UInt32, 256), d.set('M', VarType.UInt32, 2 * MiB)), 'InvalidKey'],
    ['memory below 8 KiB per lane', (d: any) => (d.set('P', VarType.UInt32, 4), d.set('M', VarType.UInt32, 31 * 1024)), 'UnsupportedParameters: memoryKiB = 31 (32..4194304)'],
    ['memory of 8 KiB per lane', (d: any) => (d.set('P', VarType.UInt32, 4), d.set('M', VarType.UInt32, 32 * 1024)), 'InvalidKey'],
    ['memory 4 GiB', (d: any) => d.set('M', VarType.UInt64, 4n * 1024n * BigInt(MiB)), 'InvalidKey'],
    ['memory 4 GiB + 1 KiB', (d: any) => d.set('M', VarType.UInt64, 4n * 1024n * BigInt(MiB) + 1024n), 'UnsupportedParameters: memoryKiB = 4194305 (8..4194304)'],
  ])('%s', async (_name, change, expected) => {
    const before = calls.length;
    expect(await outcome(Kdbx.load(await withKdfParameters(good, change), cred()))).toBe(expected);
    expect(calls.length - before).toBe(expected === 'InvalidKey' ? 1 : 0);
  });

  it('names the parameter, its value and range on the error', async () => {
    const file = await withKdfParameters(good, (d) => d.set('I', VarType.UInt32, 0xffffffff));
    const err = (await Kdbx.load(file, cred()).catch((e: unknown) => e)) as KdbxError;
    expect(err.range).toEqual({ parameter: 'iterations', value: '4294967295', min: 1, max: 100000 });
  });

  it('refuses on writing too, before deriving', async () => {
    const db = sample();
    db.header.kdfParameters!.set('P', VarType.UInt32, 1000);
    const before = calls.length;
    expect(await outcome(db.save())).toBe('UnsupportedParameters: parallelism = 1000 (1..256)');
    expect(calls.length).toBe(before);
  });

  it("turns the library's verdict on its parameters into UnsupportedParameters, keeping its text", async () => {
    try {
      installArgon2(() => Promise.reject({ message: 'Memory cost is too small', code: -14 }));
      expect(await outcome(Kdbx.load(good, cred()))).toBe('UnsupportedParameters: Memory cost is too small');
      installArgon2(() => Promise.reject(new Error('Argon2 计算失败：Too many lanes')));
      expect(await outcome(Kdbx.load(good, cred()))).toBe('UnsupportedParameters: Argon2 计算失败：Too many lanes');
    } finally {
      calls = installFakeArgon2();
    }
  });

  it('keeps the bounds in one record', () => {
    expect(KDF_BOUNDS.argon2.iterations).toEqual({ min: 1, max: 100000 });
    expect(KDF_BOUNDS.aesKdf.rounds).toEqual({ min: 1, max: 4294967295 });
  });
});

/** A KDBX 3.1 file with `rounds` AES-KDF rounds. */
async function kdbx3(rounds: bigint): Promise<Uint8Array> {
  const db = sample();
  const h = db.header;
  h.versionMajor = 3;
  h.versionMinor = 1;
  h.kdfParameters = undefined;
  h.transformRounds = rounds;
  h.crsAlgorithm = CrsAlgorithm.Salsa20;
  return db.save();
}

/** The offset of a KDBX 3 outer header field's data. */
function field3(file: Uint8Array, id: number): number {
  let at = 12;
  for (;;) {
    const fid = file[at]!;
    const len = file[at + 1]! | (file[at + 2]! << 8);
    if (fid === id) return at + 3;
    if (fid === 0) throw new Error('no field ' + id);
    at += 3 + len;
  }
}

describe('AES-KDF rounds', () => {
  it('refuses a KDBX 3.1 header whose rounds lost a bit to damage (100 → 4,294,967,396) at once', async () => {
    const file = await kdbx3(100n);
    const at = field3(file, 6);
    file[at + 4]! ^= 1; // bit 32
    expect(readOuterHeader(file).header.transformRounds).toBe(4294967396n);
    expect(await outcome(Kdbx.load(file, cred()))).toBe('UnsupportedParameters: rounds = 4294967396 (1..4294967295)');
  });

  it.each([
    ['0 rounds', 0n, 'UnsupportedParameters: rounds = 0 (1..4294967295)'],
    ['2^63 rounds', 2n ** 63n, 'UnsupportedParameters: rounds = 9223372036854775808 (1..4294967295)'],
  ])('refuses a KDBX 4 AES-KDF with %s', async (_name, rounds, expected) => {
    const db = sample();
    db.setKdf(KdfId.Aes);
    db.header.kdfParameters!.set('R', VarType.UInt64, 1000n);
    const file = await withKdfParameters(await db.save(), (d) => d.set('R', VarType.UInt64, rounds));
    expect(await outcome(Kdbx.load(file, cred()))).toBe(expected);
  });
});

describe('cancelling a derivation', () => {
  it('passes a signal to the Argon2 function, aborts it and rejects at once with Cancelled', async () => {
    const good = await sample().save();
    let seen: AbortSignal | undefined;
    let started!: () => void;
    const running = new Promise<void>((r) => (started = r));
    try {
      installArgon2((_pw, _salt, _m, _i, _len, _p, _type, _v, signal) => {
        seen = signal;
        started();
        return new Promise(() => {}); // a derivation that would never end
      });
      const ac = new AbortController();
      const pending = outcome(Kdbx.load(good, cred(), { signal: ac.signal }));
      await running;
      expect(seen?.aborted).toBe(false);
      ac.abort();
      expect(await pending).toBe('Cancelled');
      expect(seen?.aborted).toBe(true);
      // Cancelled before it starts: nothing is derived.
      seen = undefined;
      expect(await outcome(sample().save({ signal: ac.signal }))).toBe('Cancelled');
      expect(seen).toBeUndefined();
    } finally {
      calls = installFakeArgon2();
    }
  });

  it('wipes and drops a key that arrives after the cancel', async () => {
    const good = await sample().save();
    const key = new Uint8Array(32).fill(7);
    let deliver!: () => void;
    let started!: () => void;
    const running = new Promise<void>((r) => (started = r));
    try {
      installArgon2(
        () =>
          new Promise((r) => {
            deliver = () => r(key);
            started();
          }),
      );
      const ac = new AbortController();
      const pending = outcome(Kdbx.load(good, cred(), { signal: ac.signal }));
      await running;
      ac.abort();
      deliver();
      expect(await pending).toBe('Cancelled');
      await new Promise((r) => setTimeout(r, 0));
      expect(key.every((b) => b === 0)).toBe(true);
    } finally {
      calls = installFakeArgon2();
    }
  });

  it('leaves the event loop free during the AES-KDF and stops it when cancelled', async () => {
    const file = await kdbx3(100n);
    // 2^32 − 1 rounds: allowed, and minutes of work.
    new DataView(file.buffer, file.byteOffset + field3(file, 6), 8).setBigUint64(0, 0xffffffffn, true);
    const ac = new AbortController();
    let settled = false;
    const pending = outcome(Kdbx.load(file, cred(), { signal: ac.signal })).finally(() => (settled = true));
    let ticks = 0;
    await new Promise<void>((resolve) => {
      const t = setInterval(() => {
        if (++ticks === 5) {
          clearInterval(t);
          resolve();
        }
      }, 5);
    });
    expect(settled).toBe(false);
    ac.abort();
    expect(await pending).toBe('Cancelled');
  });
});
