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

// Rounds per WebCrypto call: 1 MiB of zero blocks is 65536 rounds. One call
// takes some milliseconds, so the page stays responsive between them.
const AES_KDF_CHUNK = 65536 * 4;

let channel: MessageChannel | undefined;
const waiting: (() => void)[] = [];

/**
 * Lets the event loop run queued tasks (input, timers, rendering) before
 * going on. A message to ourselves is a task without the clamping that
 * nested timers get in browsers.
 */
export function yieldToEventLoop(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof MessageChannel !== 'function') {
      setTimeout(resolve, 0);
      return;
    }
    type NodePort = MessagePort & { ref?: () => void; unref?: () => void };
    if (!channel) {
      const c = new MessageChannel();
      const port = c.port1 as NodePort;
      port.onmessage = () => {
        waiting.shift()?.();
        // Under Node an open port keeps the process alive: only while a yield waits.
        if (waiting.length === 0) port.unref?.();
      };
      (c.port2 as NodePort).unref?.();
      channel = c;
    }
    waiting.push(resolve);
    (channel.port1 as NodePort).ref?.();
    channel.port2.postMessage(0);
  });
}

const GIVE_WAY = 'kestrelane:give-way';
const givingWay: (() => void)[] = [];
let givingWayHeard = false;

/** One task posted to the window itself: in WebKit a fraction of a port message's cost. */
function windowTurn(): Promise<void> {
  if (!givingWayHeard) {
    window.addEventListener('message', (ev) => {
      if (ev.data !== GIVE_WAY) return;
      ev.stopImmediatePropagation();
      givingWay.shift()?.();
    });
    givingWayHeard = true;
  }
  return new Promise((resolve) => {
    givingWay.push(resolve);
    window.postMessage(GIVE_WAY, '*');
  });
}

/**
 * A turn for every task already waiting on the thread, before a long job
 * goes on with its next slice. One message to ourselves is not enough in
 * WebKit: messages posted before it elsewhere (to a port) came only after
 * every second or third slice, so the slices ran as one stretch to them; a
 * second one lets them in after each slice. Messages to the window cost a
 * tenth of those to a port (which took about 0.5 ms each).
 */
export async function giveWay(): Promise<void> {
  const turn = typeof window === 'object' && typeof window.postMessage === 'function' ? windowTurn : yieldToEventLoop;
  await turn();
  await turn();
}

/**
 * The AES-KDF: each 16-byte half of `key` is AES-256-ECB-encrypted `rounds`
 * times with `seed` as the AES key. WebCrypto has no ECB, but CBC over zero
 * blocks with the value as IV gives E(v), E(E(v)), ... as its output blocks,
 * so one call runs many rounds; calls chain through their last block.
 * Between calls the loop yields to the event loop and stops with the
 * signal's reason when it is aborted.
 */
export async function aesKdfTransform(
  seed: Uint8Array,
  key: Uint8Array,
  rounds: bigint,
  signal?: AbortSignal,
): Promise<Uint8Array> {
  const k = await aesKey(seed, 'encrypt');
  const zeros = new Uint8Array(AES_KDF_CHUNK * 16);
  let stopped = false;
  const half = async (block: Uint8Array): Promise<Uint8Array | undefined> => {
    let v = block.slice();
    let left = rounds;
    while (left > 0n) {
      if (stopped || signal?.aborted) {
        stopped = true;
        v.fill(0);
        return undefined;
      }
      const n = left > BigInt(AES_KDF_CHUNK) ? AES_KDF_CHUNK : Number(left);
      const out = new Uint8Array(
        await subtle().encrypt({ name: 'AES-CBC', iv: toArrayBuffer(v) }, k, zeros.subarray(0, n * 16) as BufferSource),
      );
      v.fill(0);
      // The last block is the padding's; the one before it is round n.
      v = out.slice((n - 1) * 16, n * 16);
      out.fill(0);
      left -= BigInt(n);
      if (left > 0n) await yieldToEventLoop();
    }
    return v;
  };
  const [a, b] = await Promise.all([half(key.subarray(0, 16)), half(key.subarray(16, 32))]);
  if (!a || !b) {
    a?.fill(0);
    b?.fill(0);
    throw new AesKdfStopped();
  }
  const out = new Uint8Array(32);
  out.set(a, 0);
  out.set(b, 16);
  a.fill(0);
  b.fill(0);
  return out;
}

/** The AES-KDF loop saw its signal aborted. */
export class AesKdfStopped extends Error {
  constructor() {
    super('aes-kdf stopped');
    this.name = 'AesKdfStopped';
  }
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

  /** Zeroes its key, nonce and the keystream bytes it holds; no stream is to be taken after. */
  wipe(): void {
    this.piece.fill(0);
    this.key.fill(0);
    this.nonce.fill(0);
  }

  /** The next `n` keystream bytes. */
  take(n: number): Uint8Array {
    const out = new Uint8Array(n);
    this.takeInto(out, 0, n);
    return out;
  }

  /** The next `n` keystream bytes, written into `out` from `at`. */
  takeInto(out: Uint8Array, at: number, n: number): void {
    let o = 0;
    while (o < n) {
      if (this.pos >= this.piece.length) {
        this.piece = this.fn(this.key, this.nonce, new Uint8Array(KEYSTREAM_PIECE), undefined, this.counter);
        this.counter += KEYSTREAM_PIECE / 64;
        this.pos = 0;
      }
      const m = Math.min(n - o, this.piece.length - this.pos);
      const p = this.piece;
      const from = this.pos;
      // A secret's few bytes by hand: a view of the piece per secret cost more than the copy.
      if (m <= 64) for (let i = 0; i < m; i++) out[at + o + i] = p[from + i]!;
      else out.set(p.subarray(from, from + m), at + o);
      this.pos += m;
      o += m;
    }
  }
}

/**
 * The most bytes a payload may inflate to (inner header, attachments and
 * XML together): 256 MiB, far above any real vault (10,000 entries are
 * about 10 MiB of XML), and low enough that the page's memory and the
 * script engine's string limit are never reached. A few MiB of gzip can
 * claim gigabytes, so decompression stops as soon as it passes the bound.
 */
export const MAX_PAYLOAD_BYTES = 256 * 1024 * 1024;

/** The payload is larger than MAX_PAYLOAD_BYTES. */
export class PayloadTooLarge extends Error {
  constructor() {
    super('payload larger than ' + MAX_PAYLOAD_BYTES + ' bytes');
    this.name = 'PayloadTooLarge';
  }
}

export async function gzip(data: Uint8Array | readonly Uint8Array[]): Promise<Uint8Array> {
  // The compressor runs on the calling thread. The stream's writes and reads
  // settle as promise jobs, which all run within one task: without a turn of
  // the event loop after each input piece, a big vault's whole compression
  // would hold the page at once. Pieces of 256 KiB keep each task short.
  return pipe(data instanceof Uint8Array ? [data] : data, new CompressionStream('gzip'), 256 * 1024, Infinity, true);
}

/** Rejects with PayloadTooLarge once the output passes `limit` bytes; other failures are the platform's. */
export async function gunzip(data: Uint8Array, limit: number = MAX_PAYLOAD_BYTES): Promise<Uint8Array> {
  // Small input pieces: one piece can inflate to about a thousand times its size.
  return pipe([data], new DecompressionStream('gzip'), 64 * 1024, limit, false);
}

async function pipe(
  data: readonly Uint8Array[],
  stream: CompressionStream | DecompressionStream,
  piece: number,
  limit: number,
  turnEachPiece: boolean,
): Promise<Uint8Array> {
  const writer = stream.writable.getWriter();
  let stopped = false;
  const written = (async () => {
    for (const part of data) {
      for (let at = 0; at < part.length && !stopped; at += piece) {
        await writer.write(part.subarray(at, Math.min(part.length, at + piece)) as BufferSource);
        if (turnEachPiece) await giveWay();
      }
    }
    if (!stopped) await writer.close();
  })();
  // A failure shows on the reading side too; this side's copy must not go unhandled.
  written.catch(() => {});
  // Collecting the pieces and joining them once is faster than Response.arrayBuffer().
  const reader = stream.readable.getReader();
  const parts: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > limit) {
      stopped = true;
      parts.length = 0;
      await reader.cancel().catch(() => {});
      throw new PayloadTooLarge();
    }
    parts.push(value);
  }
  await written;
  return concatBytes(...parts);
}
