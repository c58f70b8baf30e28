// The built-in acceptance run: drives the real chain inside the real webview
// (Argon2id and the KDBX engine, the store, the views' wiring, the bridge, and
// on the host the atomic writes, history versions, backup mirror, move,
// settings file and the two watchers) and reports one JSON record.
//
// An outside script prepares a scratch VAULT_HOME, starts the program with
// VAULT_DEV=accept and VAULT_DEV_PASSWORD, and reads the record from standard
// output (scripts/accept.mjs).
import { errorText } from '../errors';
import * as host from '../host';
import { environmentLabel } from '../main/environment';
import type { VaultStore } from '../vault/store';
import { type AcceptItem, type AcceptSettings, type AcceptVaultView, Run, errText } from './accept-frame';
import { EndRun, phaseA } from './accept-a';
import { phaseB, phaseC, phaseD } from './accept-host';
import { phaseE, phaseF, phaseH, phaseI } from './accept-ui';
import { PhaseG } from './accept-rebuild';

export type { AcceptItem, AcceptSettings, AcceptVaultView } from './accept-frame';

export const ACCEPT_MODE = 'M3 自动化验收';
export const MISSING_PASSWORD = 'accept 模式需要设置 VAULT_DEV_PASSWORD';

export async function runAcceptance(
  store: VaultStore,
  password: string,
  vault: AcceptVaultView,
  settings: AcceptSettings,
  showVault: () => void,
): Promise<AcceptItem[]> {
  const run = new Run(store, password, vault, settings, showVault);
  try {
    await phaseA(run);
  } catch (err) {
    if (err instanceof EndRun) return run.items;
    throw err;
  }

  const g = new PhaseG(run);
  try {
    await phaseB(run);
    await phaseC(run);
    await phaseD(run);
    await phaseE(run);
    await phaseF(run);
    await phaseH(run);
    await phaseI(run);
    await g.run_();
  } catch (err) {
    run.check('B1', '备份、自动锁定与剪贴板链路', false, errText(err));
  }
  if (g.begun) await g.restore();

  await run.mark('收尾：补镜像并还原配置');
  try {
    await host.settingsUpdate({ backupDir: run.paths.backup });
    await host.backupRun(true);
  } catch {
    // the run's own outcome stands
  }
  try {
    await host.settingsUpdate({ backupDir: null, keepVersions: 10, autoLockMinutes: 5 });
  } catch {
    // the same
  }
  return run.items;
}

function report(record: unknown): Promise<void> {
  return host.reportBoot(JSON.stringify(record, null, 2));
}

export function resultRecord(items: readonly AcceptItem[], environment: string): Record<string, unknown> {
  const passed = items.filter((i) => i.ok).length;
  return {
    模式: ACCEPT_MODE,
    环境: environment,
    通过: `${passed} / ${items.length}`,
    全部通过: passed === items.length,
    items,
  };
}

/**
 * The start with the `accept` switch: it replaces the rest of the start (no
 * unlock view, no self-check). Ends once the record is sent.
 */
export async function startAcceptance(
  { store, vault, settings, showVault }: { store: VaultStore; vault: AcceptVaultView; settings: AcceptSettings; showVault: () => void },
): Promise<void> {
  const password = await host.devPassword();
  if (!password) {
    await report({ error: MISSING_PASSWORD });
    return;
  }
  let items: AcceptItem[];
  try {
    items = await runAcceptance(store, password, vault, settings, showVault);
  } catch (err) {
    const text = `验收脚本抛异常：${errorText(err)}`;
    await host.reportErrorSync(text);
    await report({ error: text });
    return;
  }
  await report(resultRecord(items, environmentLabel(host.IN_HOST)));
}
