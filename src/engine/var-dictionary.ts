// The variant dictionary of KDBX 4 (KDF parameters, public custom data).
import { ByteReader, ByteWriter, utf8Decode, utf8Encode } from './bytes';
import { KdbxError } from './errors';
import { ErrorCodes, VarType, type VarTypeNumber, type VarValue } from './types';

const VERSION = 0x0100;

const corrupt = (detail: string) => new KdbxError(ErrorCodes.FileCorrupt, detail);

export class VarDictionary {
  private readonly items = new Map<string, VarValue>();

  get(key: string): VarValue | undefined {
    return this.items.get(key);
  }

  has(key: string): boolean {
    return this.items.has(key);
  }

  keys(): string[] {
    return [...this.items.keys()];
  }

  /** A numeric value of either width as a number (64-bit values converted). */
  getNumber(key: string): number | undefined {
    const v = this.items.get(key);
    if (!v) return undefined;
    if (typeof v.value === 'number') return v.value;
    if (typeof v.value === 'bigint') return Number(v.value);
    return undefined;
  }

  getBytes(key: string): Uint8Array | undefined {
    const v = this.items.get(key);
    return v && v.value instanceof Uint8Array ? v.value : undefined;
  }

  /** Sets a value; an existing key keeps its place. */
  set(key: string, type: VarTypeNumber, value: number | bigint | boolean | string | Uint8Array): void {
    this.items.set(key, checkValue(key, type, value));
  }

  /**
   * Sets a number keeping the width the key already has (64-bit stays
   * 64-bit); a new key gets `typeIfNew`.
   */
  setNumberKeepingType(key: string, value: number, typeIfNew: VarTypeNumber = VarType.UInt32): void {
    const t = this.items.get(key)?.type ?? typeIfNew;
    this.set(key, t, t === VarType.UInt64 || t === VarType.Int64 ? BigInt(value) : value);
  }

  remove(key: string): void {
    this.items.delete(key);
  }

  clone(): VarDictionary {
    const d = new VarDictionary();
    for (const [k, v] of this.items) {
      d.items.set(k, v.value instanceof Uint8Array ? ({ type: v.type, value: v.value.slice() } as VarValue) : { ...v });
    }
    return d;
  }

  static read(data: Uint8Array): VarDictionary {
    const r = new ByteReader(data, () => corrupt('bad dictionary'));
    const version = r.u16();
    if ((version & 0xff00) !== (VERSION & 0xff00)) throw new KdbxError(ErrorCodes.InvalidVersion);
    const d = new VarDictionary();
    for (;;) {
      const type = r.u8();
      if (type === 0) break;
      const keyLen = r.i32();
      if (keyLen <= 0) throw corrupt('bad key length');
      const key = utf8Decode(r.bytes(keyLen));
      const valLen = r.i32();
      if (valLen < 0) throw corrupt('bad value length');
      const raw = r.bytes(valLen);
      const view = new DataView(raw.buffer, raw.byteOffset, raw.byteLength);
      const width = (n: number) => {
        if (valLen !== n) throw corrupt('bad value length');
      };
      let v: VarValue;
      switch (type) {
        case VarType.UInt32: width(4); v = { type, value: view.getUint32(0, true) }; break;
        case VarType.Int32: width(4); v = { type, value: view.getInt32(0, true) }; break;
        case VarType.UInt64: width(8); v = { type, value: view.getBigUint64(0, true) }; break;
        case VarType.Int64: width(8); v = { type, value: view.getBigInt64(0, true) }; break;
        case VarType.Bool: width(1); v = { type, value: raw[0] !== 0 }; break;
        case VarType.String: v = { type, value: utf8Decode(raw) }; break;
        case VarType.Bytes: v = { type, value: raw.slice() }; break;
        default: throw corrupt('bad value type');
      }
      d.items.set(key, v);
    }
    return d;
  }

  write(): Uint8Array {
    const w = new ByteWriter(256);
    w.u16(VERSION);
    for (const [key, v] of this.items) {
      const k = utf8Encode(key);
      w.u8(v.type).u32(k.length).bytes(k);
      switch (v.type) {
        case VarType.UInt32: w.u32(4).u32(v.value); break;
        case VarType.Int32: w.u32(4).u32(v.value >>> 0); break;
        case VarType.UInt64:
        case VarType.Int64: w.u32(8).u64(v.value); break;
        case VarType.Bool: w.u32(1).u8(v.value ? 1 : 0); break;
        case VarType.String: { const s = utf8Encode(v.value); w.u32(s.length).bytes(s); break; }
        case VarType.Bytes: w.u32(v.value.length).bytes(v.value); break;
      }
    }
    w.u8(0);
    return w.result();
  }
}

function checkValue(key: string, type: VarTypeNumber, value: unknown): VarValue {
  const bad = () => new KdbxError(ErrorCodes.InvalidState, 'bad value for ' + key);
  switch (type) {
    case VarType.UInt32:
    case VarType.Int32:
      if (typeof value !== 'number' || !Number.isInteger(value)) throw bad();
      return { type, value };
    case VarType.UInt64:
    case VarType.Int64:
      if (typeof value !== 'bigint') throw bad();
      return { type, value };
    case VarType.Bool:
      if (typeof value !== 'boolean') throw bad();
      return { type, value };
    case VarType.String:
      if (typeof value !== 'string') throw bad();
      return { type, value };
    case VarType.Bytes:
      if (!(value instanceof Uint8Array)) throw bad();
      return { type, value };
  }
  throw bad();
}
