// The layering check run on small trees of its own: each case is a clean
// tree with the files of one case laid over it.
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';

const SCRIPT = path.join(process.cwd(), 'scripts/check-layers.mjs');
const trees: string[] = [];

afterAll(() => {
  for (const t of trees) rmSync(t, { recursive: true, force: true });
});

// A tree that keeps every rule: each layer includes the one before it, the
// tests include a header beside them, the page's modules import in one
// direction and the vault's session imports the engine.
const CLEAN: Record<string, string> = {
  'src-host/core/context.h': '#pragma once\n#include "site.h"\n',
  'src-host/settings/paths.h': '#include "core/context.h"\n',
  'src-host/settings/paths.cpp': '#include "settings/paths.h"\n',
  'src-host/vault/vault.h': '#include "settings/paths.h"\n',
  'src-host/vault/backup.h': '#include "vault/vault.h"\n',
  'src-host/desktop/lock.h': '#include "vault/vault.h"\n',
  'src-host/bridge/dispatch.h': '#include "desktop/lock.h"\n',
  'src-host/shell/app.cpp': '#include "bridge/dispatch.h"\n#include "core/context.h"\n',
  'src-host/platform/session.cpp': '#include "desktop/lock.h"\n',
  'src-host/main.cpp': '#include "shell/shell.h"\n#include "platform/session.h"\n',
  'src-host/shell/shell.h': '',
  'src-host/platform/session.h': '',
  'src-host/tests/fixture.h': '#include "vault/vault.h"\n',
  'src-host/tests/vault_test.cpp': '#include "fixture.h"\n#include "main.cpp"\n',
  'src/engine/index.ts': "export { Kdbx } from './kdbx';\nexport type { Argon2Fn } from './types';\n",
  'src/engine/kdbx.ts': "import { KdbxError } from './errors';\nexport class Kdbx {}\n",
  'src/engine/errors.ts': "import { x } from '@noble/ciphers/chacha.js';\nexport class KdbxError {}\n",
  'src/engine/types.ts': 'export type Argon2Fn = () => void;\n',
  'src/engine/peers.test.ts': "import { setUp } from '../vault/engine-node';\n",
  'src/vault/kdbx-session.ts': "import type { Kdbx } from '../engine/index';\nimport { derive } from './argon2';\n",
  'src/vault/engine-node.ts': "import * as E from '../engine/index';\nimport { installArgon2 } from './kdbx-session';\n",
  'src/vault/argon2.ts': "import type { Argon2Fn } from '../engine/index';\nexport const derive = 1;\n",
  'src/views/list.ts': "import { VaultSession } from '../vault/kdbx-session';\nconst later = () => import('./detail');\n",
  'src/views/detail.ts': "import type { Row } from '../vault/model';\n",
  'src/views/list.test.ts': "import { Kdbx } from '../engine/kdbx';\n",
  'src/vault/model.ts': 'export interface Row {}\n',
  'src/main/app.ts': "import { list } from '../views/list';\n",
};

// Each run loads the TypeScript parser, so the cases run side by side.
function check(files: Record<string, string>): Promise<{ code: number | null; out: string }> {
  const root = mkdtempSync(path.join(os.tmpdir(), 'check-layers-'));
  trees.push(root);
  for (const [name, text] of Object.entries({ ...CLEAN, ...files })) {
    mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    writeFileSync(path.join(root, name), text);
  }
  return new Promise((resolve) => {
    execFile(process.execPath, [SCRIPT, root], (err, stdout, stderr) => {
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : null) : 0, out: stdout + stderr });
    });
  });
}

describe.concurrent('check-layers', () => {
  it('passes a tree that keeps every rule', async () => {
    const r = await check({});
    expect(r.out).toContain('keep their layers');
    expect(r.code).toBe(0);
  });

  it.each([
    ['settings including the vault', { 'src-host/settings/paths.cpp': '#include "vault/vault.h"\n' },
      'src-host/settings/paths.cpp:1: includes src-host/vault/vault.h, a layer above it'],
    ['core including the bridge', { 'src-host/core/context.h': '#pragma once\n\n#include "bridge/dispatch.h"\n' },
      'src-host/core/context.h:3: includes src-host/bridge/dispatch.h, a layer above it'],
    ['the bridge including the shell', { 'src-host/bridge/dispatch.h': '#include "shell/shell.h"\n' },
      'src-host/bridge/dispatch.h:1: includes src-host/shell/shell.h, a layer above it'],
    ['the shell including the platform', { 'src-host/shell/app.cpp': '#include "platform/session.h"\n' },
      'src-host/shell/app.cpp:1: includes src-host/platform/session.h, its sibling layer'],
    ['the platform including the shell', { 'src-host/platform/session.cpp': '  #  include "shell/shell.h"\n' },
      'src-host/platform/session.cpp:1: includes src-host/shell/shell.h, its sibling layer'],
    ['a layer including main.cpp', { 'src-host/shell/app.cpp': '#include "main.cpp"\n' },
      'src-host/shell/app.cpp:1: includes src-host/main.cpp, a layer above it'],
    ['a folder of no layer', { 'src-host/misc/util.h': '' }, 'src-host/misc/util.h: a folder outside the host\'s layers'],
    ['two units of the vault including each other', {
      'src-host/vault/vault.cpp': '#include "vault/vault.h"\n#include "vault/backup.h"\n',
      'src-host/vault/backup.cpp': '#include "vault/backup.h"\n#include "vault/vault.h"\n',
    }, 'src-host include loop: src-host/vault/backup → src-host/vault/vault → src-host/vault/backup'],
    ['three units in a loop', {
      'src-host/desktop/a.h': '#include "desktop/b.h"\n',
      'src-host/desktop/b.h': '',
      'src-host/desktop/b.cpp': '#include "desktop/c.h"\n',
      'src-host/desktop/c.h': '#include "desktop/a.h"\n',
    }, 'src-host include loop: src-host/desktop/a → src-host/desktop/b → src-host/desktop/c → src-host/desktop/a'],
    ['two modules importing each other, one for types only', {
      'src/vault/model.ts': "import type { VaultSession } from './kdbx-session';\nexport interface Row {}\n",
      'src/vault/kdbx-session.ts': "import { Row } from './model';\n",
    }, 'src import loop: src/vault/kdbx-session.ts → src/vault/model.ts → src/vault/kdbx-session.ts'],
    ['a longer loop through a dynamic import and a re-export', {
      'src/vault/model.ts': "export * from '../main/app';\n",
    }, 'src import loop: src/main/app.ts → src/views/list.ts → src/views/detail.ts → src/vault/model.ts → src/main/app.ts'],
    ['a module importing itself', { 'src/views/detail.ts': "import { a } from './detail.js';\n" },
      'src import loop: src/views/detail.ts → src/views/detail.ts'],
    ['the engine importing the vault', { 'src/engine/kdbx.ts': "import { VaultSession } from '../vault/kdbx-session';\n" },
      'src/engine/kdbx.ts:1: the engine imports src/vault/kdbx-session.ts, outside itself'],
    ['a view importing the engine', { 'src/views/detail.ts': "\nimport type { Entry } from '../engine/index';\n" },
      'src/views/detail.ts:2: imports the engine (src/engine/index.ts); only the vault\'s adapters over it may'],
    ['the vault\'s store importing the engine', { 'src/vault/store.ts': "import { Kdbx } from '../engine/kdbx';\n" },
      'src/vault/store.ts:1: imports the engine (src/engine/kdbx.ts)'],
    ['the Argon2 adapters importing a value of the engine', { 'src/vault/argon2.ts': "import { KdfId, type Argon2Fn } from '../engine/index';\n" },
      'src/vault/argon2.ts:1: imports values of the engine (src/engine/index.ts); it may import types only'],
    ['the controller importing its contracts back from app.ts', {
      'src/main/shared.ts': "import type { ControllerHost } from './app';\n",
      'src/main/app.ts': "import { list } from '../views/list';\nimport { shared } from './shared';\n",
    }, 'src import loop: src/main/app.ts → src/main/shared.ts → src/main/app.ts'],
    ['a loop of three controller modules', {
      'src/main/shared.ts': "import type { Host } from './app';\n",
      'src/main/app.ts': "import { list } from '../views/list';\nimport { keys } from './keys';\n",
      'src/main/keys.ts': "import { shared } from './shared';\n",
    }, 'src import loop: src/main/app.ts → src/main/keys.ts → src/main/shared.ts → src/main/app.ts'],
  ] as [string, Record<string, string>, string][])('refuses %s', async (_name, files, problem) => {
    const r = await check(files);
    expect(r.out).toContain(`check-layers: ${problem}`);
    expect(r.code).toBe(1);
  });

});
