// What the host keeps of a secret once it is done with it: the real program
// on a vault unlocked by typed keys, a password typed into a new entry and
// copied with a real click, the clipboard cleared; then the host process's
// whole memory is read (/proc/<pid>/mem through its maps) for any copy of
// the copied password and of the master password. The secrets reach the
// program by keystrokes only and never cross the inspector, whose server
// lives in the host process too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { mkdtemp, open, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { clipboardText, desk, launch, ROOT_DIR, until } from './lib.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Letters and digits only, so that typing them needs no keyboard group. */
const secret = (prefix) => prefix + randomBytes(12).toString('hex');

const PAGE = 4096;

/** The runs of pages of [start, end) that are in memory, from /proc/<pid>/pagemap. */
async function residentRuns(pagemap, start, end) {
  const runs = [];
  const STEP = 1 << 16; // pages per read of the map
  const entries = Buffer.alloc(STEP * 8);
  let run = null;
  for (let page = start / PAGE; page < end / PAGE; page += STEP) {
    const n = Math.min(STEP, end / PAGE - page);
    const { bytesRead } = await pagemap.read(entries, 0, n * 8, page * 8);
    for (let i = 0; i < bytesRead / 8; i++) {
      // Bit 63: present in memory; bit 62: swapped out.
      const present = (entries.readUInt32LE(i * 8 + 4) & 0xc0000000) !== 0;
      const at = (page + i) * PAGE;
      if (present && run && run[1] === at) run[1] = at + PAGE;
      else if (present) runs.push((run = [at, at + PAGE]));
    }
  }
  return runs;
}

/**
 * Where the process's memory holds any of `needles`: one line per hit with
 * the mapping it lies in. Only pages in memory are read: reading one that
 * is not would make the kernel give the process a page for it (the script
 * engine reserves tens of GiB), and its memory would grow by as much.
 */
async function findInMemory(pid, needles) {
  const maps = [];
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    if (/^[0-9a-f]+-[0-9a-f]+ /.test(line)) maps.push({ line, rss: 0 });
    else if (line.startsWith('Rss:')) maps.at(-1).rss = parseInt(line.slice(4), 10);
  }
  // Read without blocking the test's own loop, which keeps the inspector's connection alive.
  const mem = await open(`/proc/${pid}/mem`, 'r');
  const pagemap = await open(`/proc/${pid}/pagemap`, 'r');
  const hits = [];
  const longest = Math.max(...needles.map(([, b]) => b.length));
  const CHUNK = 16 << 20;
  const buf = Buffer.alloc(CHUNK + longest);
  try {
    for (const { line, rss } of maps) {
      const [range, perms, , , , name = ''] = line.split(/\s+/);
      if (rss === 0 || !perms.startsWith('r') || name === '[vvar]' || name === '[vsyscall]' || name === '[vvar_vclock]') continue;
      const [start, end] = range.split('-').map((h) => parseInt(h, 16));
      for (const [from, to] of await residentRuns(pagemap, start, end)) {
        for (let at = from; at < to; at += CHUNK) {
          let got = 0;
          try {
            ({ bytesRead: got } = await mem.read(buf, 0, Math.min(CHUNK + longest, to - at), at));
          } catch {
            break; // a mapping the kernel will not read (a device's)
          }
          const view = buf.subarray(0, got);
          for (const [label, needle] of needles) {
            for (let i = view.indexOf(needle); i >= 0 && i < CHUNK; i = view.indexOf(needle, i + 1)) {
              hits.push(`${label} at 0x${(at + i).toString(16)} in ${range} ${perms} ${name}`);
            }
          }
        }
      }
    }
  } finally {
    await mem.close();
    await pagemap.close();
  }
  return hits;
}

/** A text's forms in memory: UTF-8 (and Latin-1) and UTF-16. */
const forms = (label, text) => [
  [`${label} (utf-8)`, Buffer.from(text, 'utf8')],
  [`${label} (utf-16)`, Buffer.from(text, 'utf16le')],
];

const state = (app) => app.eval(`(() => {
  const hidden = (id) => document.getElementById(id)?.classList.contains('hidden') ?? true;
  return { app: document.getElementById('view-app')?.classList.contains('is-active') ?? false,
    lockCard: !hidden('lock-card'), editor: !hidden('editor-mask'),
    titles: [...document.querySelectorAll('#list .item-title')].map((el) => el.textContent) };
})()`);

test('no copy of a copied password stays in the host 2 s after the clear, nor of the master password after the unlock', { timeout: 300000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-host-memory-'));
  const master = secret('Mk');
  const copied = secret('Cp');
  try {
    execFileSync('node', [path.join(ROOT_DIR, 'bench/kdf/run.mjs'), path.join(ROOT_DIR, 'bench/ui/make-vault.ts'),
      path.join(home, 'vault.kdbx'), '1', master], { stdio: 'inherit' });
    const app = await launch({ env: { VAULT_HOME: home } });
    try {
      await app.waitForLine(/"checkedAt"/, 60000);
      await until('the unlock card', async () => (await state(app)).lockCard, 20000);
      const d = await desk(app);
      await d.click('#lock-pw');
      await d.type(master);
      await d.key('Return');
      await until('the vault view', async () => (await state(app)).app, 60000);

      await d.click('#btn-new-entry');
      await until('the editor', async () => (await state(app)).editor, 20000);
      await d.click('#f-title');
      await d.type('Memory probe');
      await d.click('#f-pw');
      await d.type(copied);
      await d.click('#editor-save');
      await until('the editor to close', async () => !(await state(app)).editor, 20000);
      await until('the new entry listed', async () => (await state(app)).titles.includes('Memory probe'), 20000);
      await d.click(`#list .item-title`);
      await d.click('#detail .row[data-field="密码 / 密钥"] [data-copy]');
      // Pasted once, as the user does: GTK hands the text out of its own buffers.
      await until('the copy on the clipboard', () => clipboardText(d.env) === copied, 10000);
      const pid = await app.programPid();
      // The scan finds what is there: the copy the pasteboard serves.
      assert.notDeepEqual(await findInMemory(pid, forms('the copied password', copied)), []);

      await app.eval('window.__KESTRELANE__.invoke("clipboard_clear_now", {}).then(() => true)');
      assert.notEqual(clipboardText(d.env), copied);
      await sleep(2000);

      const composite = createHash('sha256').update(createHash('sha256').update(master).digest()).digest();
      const hits = await findInMemory(pid, [
        ...forms('the copied password', copied),
        ...forms('the master password', master),
        ['the derivation\'s input', composite],
        ['the derivation\'s input (base64)', Buffer.from(composite.toString('base64'))],
      ]);
      assert.deepEqual(hits, []);
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});
