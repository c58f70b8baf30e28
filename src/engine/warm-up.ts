// A vault's first read is also the first run of the reader's code: the
// script engine interprets it at first and compiles it in steps as it grows
// hot, and a 10,000-entry document pays much of that on the way (its first
// read took about 150 ms in the webview, a read after a warm-up about 110).
// A small made-up document of the writer's own form, read a few times while
// the user types the password, has that code compiled by the time the real
// document comes. The script engine drops compiled code that has not run for
// some seconds, so this pays only close to an unlock.
import { utf8Encode } from './bytes';
import { Credentials } from './credentials';
import { Keystream } from './crypto';
import { KdbxHeader } from './header';
import { Kdbx } from './kdbx';
import { ProtectedValue } from './protected-value';
import { readXml } from './xml-read';
import { writeXml } from './xml-write';

/** Big enough for the reader's loops to be compiled, small enough for a keystroke's turn (a few ms once compiled). */
const ENTRIES = 200;
const KEY = new Uint8Array(32).fill(1);
const NONCE = new Uint8Array(12).fill(2);

let made: { doc: Uint8Array; credentials: Credentials } | null = null;

function madeUp(): { doc: Uint8Array; credentials: Credentials } {
  const credentials = new Credentials('');
  const db = Kdbx.create(credentials, 'warm-up');
  const groups = ['服务器', 'Personal'].map((name) => db.createGroup(db.root, name));
  for (let i = 0; i < ENTRIES; i++) {
    const e = db.createEntry(groups[i % groups.length]!);
    e.setField('Title', `条目 ${i}`);
    e.setField('UserName', `user${i}@example.org`);
    e.setField('Password', ProtectedValue.fromText(`pw-${i}`));
    e.setField('URL', `https://host${i}.example.org/`);
    e.setField('Notes', i % 3 === 0 ? `第一行 ${i}\n第二行` : '');
  }
  const xml = writeXml(db, { versionMajor: 4, versionMinor: 1, pool: [], stream: Keystream.chacha20(KEY, NONCE) });
  return { doc: utf8Encode(xml), credentials };
}

/**
 * Reads the made-up document once and gives the database it holds (of use
 * only for warming code that reads databases). The document is made at the
 * first call and kept (about 180 KB, nothing secret in it).
 */
export function warmUp(): Kdbx {
  made ??= madeUp();
  const read = readXml(made.doc, Keystream.chacha20(KEY, NONCE), []);
  return Kdbx.fromDocument(KdbxHeader.create(), read, made.credentials);
}
