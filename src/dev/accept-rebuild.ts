// Phase G of the acceptance run: the two guarded rebuilds (preset change and
// master-password change), judged by opening the bytes on disk, and the restore
// step that never leaves the vault on the temporary password.
import { errorText } from '../errors';
import * as host from '../host';
import { KDF_PRESETS, PRESET_NAMES, type PresetName } from '../vault/kdf';
import { VaultSession } from '../vault/kdbx-session';
import { Run, errText, fingerprint } from './accept-frame';

interface Probe {
  ok: boolean;
  preset: PresetName | null;
  memoryMiB: number;
  count: number;
  error: string;
}

/** Opens the file's bytes with `password`, leaving the store's session alone. */
async function probeBytes(bytes: Uint8Array, password: string): Promise<Probe> {
  try {
    const session = await VaultSession.open(bytes, password);
    const h = session.header();
    return { ok: true, preset: h.preset, memoryMiB: h.memoryMiB, count: session.entries().length, error: '' };
  } catch (err) {
    return { ok: false, preset: null, memoryMiB: NaN, count: 0, error: errText(err) };
  }
}

async function probe(password: string): Promise<Probe> {
  return probeBytes(await host.vaultRead(), password);
}

async function digest(): Promise<string> {
  return fingerprint(await host.vaultRead());
}

function describe(p: Probe): string {
  return p.ok ? `能开 · ${p.preset ?? '三档之外'} · ${p.memoryMiB} MiB · ${p.count} 条` : `开不了 · ${p.error}`;
}

async function refusal(work: () => Promise<void>): Promise<string | null> {
  try {
    await work();
    return null;
  } catch (err) {
    return errorText(err);
  }
}

export class PhaseG {
  private start: Probe | null = null;

  constructor(private readonly run: Run) {}

  get begun(): boolean {
    return this.start !== null;
  }

  async run_(): Promise<void> {
    const { run } = this;
    const { store, password, pw, paths } = run;
    await run.mark('G 段开始：KDF 换档与改主密码');
    const start = await probe(password);
    this.start = start;
    const known = start.ok && start.preset !== null && PRESET_NAMES.includes(start.preset);
    await run.mark(`G 起点：档位=${known ? start.preset : '落在三档之外'}（${start.memoryMiB} MiB）· ${start.count} 条`);
    await run.ensureOpen();

    await store.changePreset(password, '流畅');
    const g1 = await probe(password);
    run.check('G1', '换档到「流畅」后，磁盘上那份的文件头报 128 MiB', g1.ok && g1.memoryMiB === KDF_PRESETS['流畅'].memoryMiB,
      describe(g1));
    run.check('G2', '换档重写了整个库，条目一条不少、原主密码照旧能开', g1.ok && g1.count === start.count,
      `${g1.count} 条（起点 ${start.count}）`);

    const versions = await host.vaultVersions();
    if (versions.length === 0) {
      run.check('G3', '换档前那一份被完整留在本地历史版本里（起点档位与条目数都在）', false, '没有历史版本');
    } else {
      const old = await probeBytes(await host.vaultRead(versions[0]!.path), password);
      run.check('G3', '换档前那一份被完整留在本地历史版本里（起点档位与条目数都在）',
        old.ok && old.count === start.count && old.memoryMiB === start.memoryMiB, `${versions[0]!.name} · ${describe(old)}`);
    }

    let exported = 0;
    try {
      exported = await store.exportTo(paths.kdfExport);
    } catch {
      exported = 0;
    }
    run.check('G4', '换档后那一份能独立导出（外部脚本再用另一个 KDBX 程序核对参数）', exported > 0, `${exported} 字节`);

    await store.changeMasterPassword(password, pw.next);
    const withNew = await probe(pw.next);
    const withOld = await probe(password);
    run.check('G5', '改主密码后：新密码能开，旧密码开不了', withNew.ok && !withOld.ok,
      `新密码 ${withNew.ok ? '能开' : '开不了'} · 旧密码 ${withOld.ok ? '能开' : '开不了'}`);
    run.check('G6', '改主密码重写了整个库，条目一条不少', withNew.ok && withNew.count === start.count,
      `${withNew.count} 条（起点 ${start.count}）`);

    const d0 = await digest();
    const e1 = await refusal(() => store.changePreset(pw.wrongNext, '安全'));
    const e2 = await refusal(() => store.changeMasterPassword(pw.wrongNext, pw.wrongerNext));
    const d1 = await digest();
    run.check('G7', '主密码输错时两种重建都拒绝执行，磁盘上那份一个字节都没动',
      !!e1?.includes('主密码') && !!e2?.includes('主密码') && d0 === d1,
      `换档：${e1 ?? '没有拒绝'} · 改密：${e2 ?? '没有拒绝'} · 指纹 ${d0} → ${d1}`);

    await store.changeMasterPassword(pw.next, password);
    const g8 = await probe(password);
    const g8new = await probe(pw.next);
    run.check('G8', '改回原主密码后：原密码能开，临时密码开不了', g8.ok && g8.count === start.count && !g8new.ok,
      `原密码 ${describe(g8)} · 临时密码 ${g8new.ok ? '能开' : '开不了'}`);

    if (!known || !start.preset) {
      run.check('G9', '换回原档位后，文件头的参数回到起点', false, '起点档位落在三档之外，这一条没有判别力');
    } else {
      await store.changePreset(password, start.preset);
      const g9 = await probe(password);
      run.check('G9', '换回原档位后，文件头的参数回到起点', g9.ok && g9.memoryMiB === start.memoryMiB,
        `${g9.memoryMiB} MiB（起点 ${start.memoryMiB}）`);
    }

    const lock = await host.lockStatus();
    run.check('G10', '重建之后自动锁定按磁盘上的配置重新起表', lock.armed && lock.idleMinutes > 0,
      `armed=${lock.armed} idleMinutes=${lock.idleMinutes}`);
    await run.mark('G 段结束：库已回到起点');
  }

  /** Runs whether the phase ended normally or not; its own failure is only marked. */
  async restore(): Promise<void> {
    const { run } = this;
    const { store, password, pw } = run;
    const start = this.start;
    try {
      if ((await probe(pw.next)).ok) {
        if (!store.isOpen()) await store.open(pw.next);
        await store.changeMasterPassword(pw.next, password);
      }
      let last = await probe(password);
      if (last.ok && start?.preset && PRESET_NAMES.includes(start.preset) && last.memoryMiB !== start.memoryMiB) {
        if (!store.isOpen()) await store.open(password);
        await store.changePreset(password, start.preset);
        last = await probe(password);
      }
      await run.mark(`G 段还原：原主密码${last.ok ? `能开 · ${last.memoryMiB} MiB` : `开不了 · ${last.error}`}`);
    } catch (err) {
      await run.mark(`G 段还原失败：${errText(err)}`);
    }
  }
}
