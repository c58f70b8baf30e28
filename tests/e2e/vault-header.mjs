// The outer header of a KDBX 4 file naming Argon2id with `bytes` of memory
// in its key-derivation parameters: all the page reads of a vault to have
// its derivation's memory made ready (not a whole vault; the unlock card
// only needs the file to exist).
const u32 = (v) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v);
  return b;
};
const entry = (type, key, value) => Buffer.concat([Buffer.from([type]), u32(key.length), Buffer.from(key), u32(value.length), value]);
const field = (id, data) => Buffer.concat([Buffer.from([id]), u32(data.length), data]);

export function argon2VaultHeader(bytes) {
  const memory = Buffer.alloc(8);
  memory.writeBigUInt64LE(BigInt(bytes));
  const params = Buffer.concat([Buffer.from([0x00, 0x01]),
    entry(0x42, '$UUID', Buffer.from('9e298b1956db4773b23dfc3ec6f0a1e6', 'hex')), entry(0x05, 'M', memory), Buffer.from([0])]);
  return Buffer.concat([u32(0x9aa2d903), u32(0xb54bfb67), u32(0x00040001),
    field(2, Buffer.from('31c1f2e6bf714350be5805216afc5aff', 'hex')), field(3, u32(1)),
    field(4, Buffer.alloc(32, 0x5e)), field(7, Buffer.alloc(16, 0x1f)), field(11, params), field(0, Buffer.from('\r\n\r\n'))]);
}
