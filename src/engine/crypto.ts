// Cryptographic primitives: WebCrypto for hashes, HMAC and AES; @noble/ciphers
// for ChaCha20 and Salsa20.
import { chacha20 } from '@noble/ciphers/chacha.js';
import { salsa20 } from '@noble/ciphers/salsa.js';
import { concatBytes, toArrayBuffer } from './bytes';

const subtle = (): SubtleCrypto => {
  const s = globalThis.crypto?.subtle;
  if (!s) throw new Error('WebCrypto (crypto.subtle) is not available');
  return s;
};

export async function sha256(data: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await subtle().digest('SHA-256', data as BufferSource));
}

export async function sha512(data: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await subtle().digest('SHA-512', data as BufferSource));
}

export async function hmacSha256(key: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  const k = await subtle().importKey('raw', key as BufferSource, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await subtle().sign('HMAC', k, data as BufferSource));
}

async function aesKey(key: Uint8Array, usage: KeyUsage): Promise<CryptoKey> {
  return subtle().importKey('raw', key as BufferSource, { name: 'AES-CBC' }, false, [usage]);
}

/** AES-256-CBC with PKCS#7 padding. */
export async function aesCbcEncrypt(key: Uint8Array, iv: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  const k = await aesKey(key, 'encrypt');
  return new Uint8Array(await subtle().encrypt({ name: 'AES-CBC', iv: iv as BufferSource }, k, data as BufferSource));
}

/** AES-256-CBC with PKCS#7 padding; rejects on a bad padding (a wrong key). */
export async function aesCbcDecrypt(key: Uint8Array, iv: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  const k = await aesKey(key, 'decrypt');
  return new Uint8Array(await subtle().decrypt({ name: 'AES-CBC', iv: iv as BufferSource }, k, data as BufferSource));
}

/** ChaCha20 with a 12-byte nonce (RFC 8439), counter from 0; its own inverse. */
export function chacha20Xor(key: Uint8Array, nonce: Uint8Array, data: Uint8Array): Uint8Array {
  return chacha20(key, nonce, data);
}

// Rounds per WebCrypto call: 1 MiB of zero blocks is 65536 rounds.
const AES_KDF_CHUNK = 65536 * 4;

/**
 * The AES-KDF: each 16-byte half of `key` is AES-256-ECB-encrypted `rounds`
 * times with `seed` as the AES key. WebCrypto has no ECB, but CBC over zero
 * blocks with the value as IV gives E(v), E(E(v)), ... as its output blocks,
 * so one call runs many rounds; calls chain through their last block.
 */
export async function aesKdfTransform(seed: Uint8Array, key: Uint8Array, rounds: bigint): Promise<Uint8Array> {
  const k = await aesKey(seed, 'encrypt');
  const zeros = new Uint8Array(AES_KDF_CHUNK * 16);
  const half = async (block: Uint8Array): Promise<Uint8Array> => {
    let v = block.slice();
    let left = rounds;
    while (left > 0n) {
      const n = left > BigInt(AES_KDF_CHUNK) ? AES_KDF_CHUNK : Number(left);
      const out = new Uint8Array(
        await subtle().encrypt({ name: 'AES-CBC', iv: toArrayBuffer(v) }, k, zeros.subarray(0, n * 16) as BufferSource),
      );
      // The last block is the padding's; the one before it is round n.
      v = out.slice((n - 1) * 16, n * 16);
      left -= BigInt(n);
    }
    return v;
  };
  const [a, b] = await Promise.all([half(key.subarray(0, 16)), half(key.subarray(16, 32))]);
  const out = new Uint8Array(32);
  out.set(a, 0);
  out.set(b, 16);
  return out;
}

type StreamFn = (key: Uint8Array, nonce: Uint8Array, data: Uint8Array, out?: Uint8Array, counter?: number) => Uint8Array;

// Keystream is produced in pieces that are whole 64-byte blocks so the block
// counter continues exactly between pieces.
const KEYSTREAM_PIECE = 64 * 1024;

/**
 * The inner random stream for protected values: bytes are taken strictly in
 * document order, read and write alike.
 */
export class Keystream {
  private piece: Uint8Array = new Uint8Array(0);
  private pos = 0;
  private counter = 0;

  private constructor(private readonly fn: StreamFn, private readonly key: Uint8Array, private readonly nonce: Uint8Array) {}

  static chacha20(key: Uint8Array, nonce: Uint8Array): Keystream {
    return new Keystream(chacha20 as StreamFn, key, nonce);
  }

  static salsa20(key: Uint8Array, nonce: Uint8Array): Keystream {
    return new Keystream(salsa20 as StreamFn, key, nonce);
  }

  /** The next `n` keystream bytes. */
  take(n: number): Uint8Array {
    const out = new Uint8Array(n);
    let o = 0;
    while (o < n) {
      if (this.pos >= this.piece.length) {
        this.piece = this.fn(this.key, this.nonce, new Uint8Array(KEYSTREAM_PIECE), undefined, this.counter);
        this.counter += KEYSTREAM_PIECE / 64;
        this.pos = 0;
      }
      const m = Math.min(n - o, this.piece.length - this.pos);
      out.set(this.piece.subarray(this.pos, this.pos + m), o);
      this.pos += m;
      o += m;
    }
    return out;
  }
}

export async function gzip(data: Uint8Array): Promise<Uint8Array> {
  return pipe(data, new CompressionStream('gzip'));
}

export async function gunzip(data: Uint8Array): Promise<Uint8Array> {
  return pipe(data, new DecompressionStream('gzip'));
}

async function pipe(data: Uint8Array, stream: CompressionStream | DecompressionStream): Promise<Uint8Array> {
  const writer = stream.writable.getWriter();
  const written = writer.write(data as BufferSource).then(() => writer.close());
  // Collecting the pieces and joining them once is faster than Response.arrayBuffer().
  const collected = (async () => {
    const reader = stream.readable.getReader();
    const parts: Uint8Array[] = [];
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      parts.push(value);
    }
    return concatBytes(...parts);
  })();
  const [, out] = await Promise.all([written, collected]);
  return out;
}
