// Phases B to D of the acceptance run: the settings file, the backup mirror with
// its versions, the vault move, and the host's auto-lock and pasteboard watchers.
import { errorText } from '../errors';
import * as host from '../host';
import type { AppConfig, ClipboardStatus, SettingsPatch } from '../host';
import { closeContextMenu } from '../ui/menu';
import { REVEAL_LABEL } from '../shell/platform';
import {
  $, $$, Run, basename, dirname, errText, join, menuItems, sameBytes, sameSet, sleep, text, waitFor,
} from './accept-frame';

const MIRROR_NAME = 'vault.kdbx';
const STRAY_NAME = '我的笔记.txt';

export async function phaseB(run: Run): Promise<void> {
  const { store, paths } = run;
  await run.mark('B 段开始：重新解锁默认位置的库');
  await store.open(run.password);

  const s1 = await host.settingsGet();
  await run.mark('B1 读取设置');
  const answer = await host.settingsUpdate({ autoLockMinutes: 15 });
  const s2 = await host.settingsGet();
  await host.settingsUpdate({ autoLockMinutes: s1.autoLockMinutes });
  run.check('B1', '设置改一项只动那一项，并且真的落盘',
    answer.autoLockMinutes === 15 && s2.autoLockMinutes === 15 && answer.keepVersions === s1.keepVersions
      && answer.backupDir === s1.backupDir && answer.lockOnSleep === s1.lockOnSleep,
    `回答 ${answer.autoLockMinutes} · 再读 ${s2.autoLockMinutes} · 其余 ${answer.keepVersions}/${answer.backupDir}/${answer.lockOnSleep}`);

  await run.mark('B2 受保护字段');
  let refusal = '';
  try {
    await host.settingsUpdate({ lastBackupAt: null } as unknown as SettingsPatch);
  } catch (err) {
    refusal = errorText(err);
  }
  const s3 = await host.settingsGet();
  run.check('B2', '设置页改不了备份记账字段（整份覆盖会冲掉「上次成功时间」）',
    refusal.includes('不能通过设置页修改') && s3.lastBackupAt === s1.lastBackupAt, refusal || '改动被收下了');

  await run.mark('B3 配置备份目录');
  await host.settingsUpdate({ backupDir: paths.backup, keepVersions: 2 });
  const b3 = await host.backupStatus();
  run.check('B3', '设置备份目录后状态可为界面所用',
    b3.configured && b3.dir === paths.backup && b3.keepVersions === 2 && b3.lastAt === null && b3.stale === false,
    JSON.stringify(b3));

  await run.mark('B4 保存并镜像');
  const mirror = join(paths.backup, MIRROR_NAME);
  store.createGroup('备份验收甲');
  await store.save();
  const mirrorInfo = await host.vaultInfo(mirror);
  const same = mirrorInfo.exists && sameBytes(await host.vaultRead(mirror), await host.vaultRead());
  run.check('B4', '保存后自动镜像：备份件与主库字节完全一致', same,
    mirrorInfo.exists ? `备份件 ${mirrorInfo.size} 字节` : '备份件不存在');

  const v5 = await host.vaultVersions(mirror);
  const stray = await host.vaultInfo(join(paths.backup, STRAY_NAME));
  run.check('B5', '历史版本裁到上限，且不认得的文件不动', v5.length === 2 && stray.exists,
    `${v5.length} 份：${v5.map((v) => v.name).join('、')} · ${STRAY_NAME}${stray.exists ? '还在' : '没了'}`);

  await run.mark('B6 未变跳过');
  const b6 = await host.backupRun(false);
  const v6 = await host.vaultVersions(mirror);
  run.check('B6', '内容与备份目录一致时跳过，不产生新的历史版本',
    b6.outcome?.unchanged === true && b6.outcome.rotated === null && v6.length === 2,
    `${JSON.stringify(b6.outcome)} · ${v6.length} 份`);

  await run.mark('B7 轮转');
  const kept = await host.vaultRead(mirror);
  store.createGroup('备份验收乙');
  await store.save();
  const v7 = await host.vaultVersions(mirror);
  let holds = false;
  for (const v of v7) if (sameBytes(await host.vaultRead(v.path), kept)) holds = true;
  run.check('B7', '改动之后把改动前那一份留成历史版本，总数不超过上限', holds && v7.length === 2,
    `${v7.length} 份 · 改动前那份${holds ? '在' : '不在'}`);

  await run.mark('B8 本地历史版本');
  const local = await host.vaultVersions();
  run.check('B8', '主库旁边也在轮转本地历史版本（PRD §5.3）',
    local.length >= 1 && local.every((v) => v.name.includes('vault.kdbx.')), local.map((v) => v.name).join('、'));

  await run.mark('B9 目录不可达');
  const noted = (await host.backupStatus()).lastAt;
  await host.settingsUpdate({ backupDir: paths.unreachable });
  store.createGroup('备份验收丙');
  await store.save();
  const st9 = store.status();
  const b9 = await host.backupStatus();
  run.check('B9', '备份目录不可达时保存照常成功，失败原因记进配置',
    st9.saveState === 'saved' && !st9.error && (b9.lastError ?? '').includes('备份目录不可用') && b9.lastAt === noted,
    `保存 ${st9.saveState}${st9.error ? `（${st9.error}）` : ''} · lastError=${b9.lastError} · lastAt ${noted} → ${b9.lastAt}`);

  await run.mark('B11 界面选项一致');
  await settingsChoicesMatch(run);
  await run.mark('B12 备份目录「选择…」可点');
  await backupPicker(run);
  await run.mark('B13 库文件区与移动库文件');
  await vaultFileRows(run);
  await moveVault(run);
}

function optionValues(selector: string, filter: (o: HTMLOptionElement) => boolean = () => true): string[] {
  const sel = $(selector) as HTMLSelectElement | null;
  return sel ? [...sel.options].filter(filter).map((o) => o.value) : [];
}

async function settingsChoicesMatch(run: Run): Promise<void> {
  const choices = await host.settingsChoices();
  const differ: string[] = [];
  const autolock = optionValues('#set-autolock').map(Number);
  if (!sameSet(autolock, choices.autoLockMinutes)) differ.push('自动锁定');
  const clip = optionValues('#set-clipclear').map(Number);
  if (!sameSet(clip, choices.clipboardClearSeconds)) differ.push('剪贴板清除');

  let presets: string[] = [];
  const change = $('#set-kdf-change') as HTMLButtonElement | null;
  if (change && !change.disabled) {
    change.click();
    await sleep(30);
    presets = $$('.mask .seg-btn').map((b) => b.dataset.value ?? '');
    $$('.mask [data-role="cancel"]').at(-1)?.click();
    await sleep(30);
  }
  if (!sameSet(presets, [...choices.kdfPresets])) differ.push('KDF 档位');

  const keep = optionValues('#set-keep', (o) => !o.hasAttribute('data-custom'));
  const nums = keep.map(Number);
  const canonical = keep.length > 0 && keep.every((v, i) => Number.isInteger(nums[i]) && String(nums[i]) === v
    && nums[i]! >= choices.keepVersionsMin && nums[i]! <= choices.keepVersionsMax);
  if (!canonical || Math.min(...nums) !== choices.keepVersionsMin || Math.max(...nums) !== choices.keepVersionsMax) {
    differ.push('历史版本上限');
  }
  run.check('B11', '设置页的选项与配置层认得的取值一一对应', differ.length === 0,
    differ.length === 0
      ? `自动锁定 ${autolock.join('/')} · 剪贴板 ${clip.join('/')} · 档位 ${presets.join('/')} · 版本 ${keep.join('/')}`
      : `不一致：${differ.join('、')}（界面 档位 ${presets.join('/') || '无'} · 版本 ${keep.join('/')}）`);
}

async function backupPicker(run: Run): Promise<void> {
  const button = $('#set-backup-pick') as HTMLButtonElement | null;
  let items: string[] = [];
  if (button) {
    button.click();
    await waitFor(() => $('.ctxmenu'));
    await sleep(30);
    items = menuItems();
    closeContextMenu();
  }
  run.check('B12', '备份目录的「选择…」点得开，菜单里能改能清',
    !!button && !button.disabled && items.some((t) => t.includes('更改目录')) && items.some((t) => t.includes('清除备份目录')),
    `菜单：${items.join('|') || '没有弹出'} · 备份目录 ${text($('#set-backup-path'))}`);
}

/** Title and subtitle of the settings row around `el`. */
function rowOf(el: Element | null): { row: HTMLElement | null; title: string; sub: string | null } {
  const row = el?.closest<HTMLElement>('.srow') ?? null;
  const title = row?.querySelector('.srow-k b') ?? row?.querySelector('.srow-label');
  const sub = row?.querySelector('.srow-k span') ?? row?.querySelector('.srow-sub');
  return { row, title: text(title), sub: sub ? text(sub) : null };
}

async function vaultFileRows(run: Run): Promise<void> {
  // The panel counts the history versions as it opens, not at every save: the rows as an opened panel shows them.
  await run.settings.refresh();
  const problems: string[] = [];
  const groups = $$('#pane-settings .settings-group');
  const heading = (g: HTMLElement) => text(g.querySelector('h2'));
  if (!groups.some((g) => heading(g) === '库文件')) problems.push('没有「库文件」组');
  if (groups.some((g) => heading(g) === '数据')) problems.push('还有「数据」组');

  const path = rowOf($('#set-vault-path'));
  const buttons = path.row ? $$('button', path.row) : [];
  if (path.title !== '文件位置' || buttons.length !== 1 || buttons[0]!.id !== 'set-reveal' || text(buttons[0]) !== REVEAL_LABEL) {
    problems.push(`文件位置行：${path.title} · ${buttons.map((b) => text(b)).join('|')}`);
  }
  const move = rowOf($('#set-move'));
  if (move.title !== '移动库文件' || text($('#set-move')) !== '移动…') problems.push(`移动行：${move.title} · ${text($('#set-move'))}`);
  const exp = rowOf($('#set-export'));
  if (exp.title !== '导出副本' || (exp.sub ?? '') !== '') problems.push(`导出行：${exp.title} · ${exp.sub ?? ''}`);
  const other = rowOf($('#set-open-other'));
  if (other.title !== '切换密码库' || text($('#set-open-other')) !== '切换…') problems.push(`切换行：${other.title} · ${text($('#set-open-other'))}`);

  const safety = groups.find((g) => heading(g) === '安全');
  const titles = safety ? $$('.srow', safety).map((r) => rowOf(r).title) : [];
  const at = titles.indexOf('修改主密码');
  if (at < 0 || titles[at + 1] !== 'KDF 强度档位') problems.push(`安全组顺序：${titles.join('|')}`);

  const n = await run.versionCount();
  if (n > 0 && move.sub !== `同目录的 ${n} 份历史版本一起移动`) problems.push(`移动行副标题：${move.sub ?? '无'}（${n} 份）`);
  if (($('#pane-settings .settings-body')?.textContent ?? '').includes('更改位置')) problems.push('还有「更改位置」');
  run.check('B13', '库文件区分成五行、旧文案「更改位置」已撤', problems.length === 0, problems.join(' / '));
}

async function moveVault(run: Run): Promise<void> {
  const { store, paths } = run;
  await run.mark('B14 移动库文件（真搬）');
  const origin = (await host.vaultInfo()).path;
  const originDir = dirname(origin);
  const fileName = basename(origin) || 'vault.kdbx';
  if (store.isOpen()) await store.save();
  const before = await run.versionCount(origin);

  const blocks: string[] = [];
  const same = await host.vaultMoveCheck(originDir);
  if (same.block !== 'same-dir') blocks.push(`同目录报成了 ${same.block}`);
  const missing = await host.vaultMoveCheck(paths.missing);
  if (missing.block !== 'missing') blocks.push(`不存在的目录报成了 ${missing.block}`);
  await store.exportTo(join(paths.moveOut2, fileName));
  const conflict = await host.vaultMoveCheck(paths.moveOut2);
  if (conflict.block !== 'conflict') blocks.push(`同名冲突报成了 ${conflict.block}`);
  let movedAnyway = false;
  try {
    await store.moveTo(paths.moveOut2);
    movedAnyway = true;
  } catch {
    // refused, as it must be
  }
  if (movedAnyway) blocks.push('同名冲突没被拦住，居然搬过去了');
  if ((await host.vaultInfo()).path !== origin) blocks.push('冲突之后库位置变了');
  await store.exportTo(join(paths.moveOut, '占位副本.kdbx'));
  const free = await host.vaultMoveCheck(paths.moveOut);
  if (free.block !== null) blocks.push(`正常目标被拦下：${free.block}`);

  const target = join(paths.moveOut, fileName);
  let moved = false;
  let detail = '';
  try {
    const report = await store.moveTo(paths.moveOut);
    const info = await host.vaultInfo();
    const there = await run.versionCount(target);
    const left = await run.versionCount(origin);
    moved = report.path === target && info.path === target && store.isOpen() && info.exists
      && there === report.versions && left === 0;
    detail = moved
      ? `搬到 ${report.path} · 历史版本 ${report.versions} 份（搬前 ${before}）· 会话未断`
      : `回答 ${report.path} · 库信息 ${info.path} · 会话${store.isOpen() ? '在' : '断了'} · 新处 ${there} 份/回答 ${report.versions} · 原处剩 ${left}`;
  } catch (err) {
    detail = errText(err);
  }
  run.check('B14', '移动库文件：三类拦截成立，真搬后文件与会话都在', blocks.length === 0 && moved,
    blocks.length > 0 ? blocks.join(' / ') : detail);

  await run.mark('B15 移动库文件（搬回）');
  if (!moved) {
    run.check('B15', '搬回原位置：路径与历史版本都回去了', false, '上一步失败，未执行');
    return;
  }
  try {
    const report = await store.moveTo(originDir);
    const info = await host.vaultInfo();
    const n = await run.versionCount(origin);
    run.check('B15', '搬回原位置：路径与历史版本都回去了',
      report.path === origin && info.path === origin && n === report.versions,
      `${report.path} · ${info.path} · ${n} 份/回答 ${report.versions}`);
  } catch (err) {
    run.check('B15', '搬回原位置：路径与历史版本都回去了', false, errText(err));
  }
}

export async function phaseC(run: Run): Promise<void> {
  const { store } = run;
  await run.ensureOpen();
  const s: AppConfig = await host.settingsGet();
  const threshold = s.autoLockMinutes * 60;

  await run.mark('C1 自动锁定已启用');
  const c1 = await host.lockArm(s.autoLockMinutes, s.lockOnSleep);
  run.check('C1', '解锁之后自动锁定开始计时，阈值取自当前配置', c1.armed && c1.idleSeconds === threshold,
    `armed=${c1.armed} 阈值 ${c1.idleSeconds}s（配置 ${threshold}s）`);

  await run.mark('C2 改配置立刻生效');
  const one = await host.lockConfigure(1, s.lockOnSleep);
  const back = await host.lockConfigure(s.autoLockMinutes, s.lockOnSleep);
  run.check('C2', '改「自动锁定」立刻作用到计时上，不必等下次解锁', one.idleSeconds === 60 && back.idleSeconds === threshold,
    `${one.idleSeconds}s → ${back.idleSeconds}s`);

  await run.mark('C3 「从不」档位');
  const never = await host.lockConfigure(0, s.lockOnSleep);
  const again = await host.lockConfigure(s.autoLockMinutes, s.lockOnSleep);
  run.check('C3', '「从不」档位下无操作不再触发锁定，改回来又能触发', never.idleSeconds === 0 && again.idleSeconds === threshold,
    `${never.idleSeconds}s → ${again.idleSeconds}s`);

  await run.mark('C4 界面输入会把无操作计时清零');
  await host.lockArm(s.autoLockMinutes, s.lockOnSleep);
  await sleep(3500);
  const idle = await host.lockStatus();
  for (let i = 0; i < 8; i++) {
    document.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, clientX: 200 + i, clientY: 200 }));
    await sleep(350);
  }
  const active = await host.lockStatus();
  run.check('C4', '界面上的输入事件会上报，无操作计时被打回起点',
    idle.sinceActivityMs >= 2500 && active.sinceActivityMs < 3000, `${idle.sinceActivityMs} ms → ${active.sinceActivityMs} ms`);

  await run.mark('C5 等一次真实的无操作锁定（阈值 60 秒）');
  const reasons: string[] = [];
  const unsubscribe = await host.listenLock((reason) => reasons.push(reason));
  await host.lockConfigure(1, s.lockOnSleep);
  const start = performance.now();
  let locked = false;
  let previous = -1;
  let longest = 0;
  let resets = 0;
  while (performance.now() - start < 150_000) {
    await sleep(500);
    if (!store.isOpen()) {
      locked = true;
      break;
    }
    const st = await host.lockStatus();
    if (previous >= 0 && st.sinceActivityMs < previous - 1000) resets += 1;
    previous = st.sinceActivityMs;
    longest = Math.max(longest, st.sinceActivityMs);
    if (st.sinceActivityMs >= 70_000) break;
  }
  unsubscribe();
  const end = await host.lockStatus();
  await run.mark(`C5 结束：locked=${locked} 事件=${reasons.join('|') || '无'} 计时最长=${longest}ms 重置=${resets}`
    + ` armed=${end.armed} fired=${end.fired} 阈值=${end.idleSeconds}s`);
  const lockedByIdle = locked && reasons.includes('idle');
  let c5detail = `事件 ${reasons.join('|') || '无'} · 计时最长 ${longest} ms`;
  if (!lockedByIdle) {
    c5detail = resets > 0
      ? `计时被真实输入打回起点 ${resets} 次：请在 60 秒内不碰鼠标键盘再跑一次`
      : `计时过了阈值却没有锁定事件：armed=${end.armed} fired=${end.fired} 阈值=${end.idleSeconds}s · 事件 ${reasons.join('|') || '无'} · locked=${locked}`;
  }
  run.check('C5', '无操作到点之后锁定，界面回到解锁页', lockedByIdle, c5detail);

  await run.mark('C6 锁定之后停表');
  if (locked) {
    const st = await host.lockStatus();
    run.check('C6', '锁定之后计时停表，不会反复触发', !st.armed && st.fired === null, `armed=${st.armed} fired=${st.fired}`);
  } else {
    run.check('C6', '锁定之后计时停表，不会反复触发', false, 'C5 没有锁上，停表无从判定');
  }
}

export async function phaseD(run: Run): Promise<void> {
  await run.mark('D1 复制之后按当前档位计时');
  await host.clipboardConfigure(15);
  const d1 = await host.clipboardArm();
  run.check('D1', '复制之后按当前档位开始计时', d1.armed && d1.seconds === 15 && d1.unchanged === true,
    `armed=${d1.armed} seconds=${d1.seconds} unchanged=${d1.unchanged}`);

  await run.mark('D2 「从不」档不计时清除');
  await host.clipboardConfigure(0);
  const d2 = await host.clipboardArm();
  run.check('D2', '「从不」档不再自动清除', d2.armed && d2.seconds === 0, `armed=${d2.armed} seconds=${d2.seconds}`);

  await run.mark('D3 到点之后真的清掉（等 15 秒）');
  await host.clipboardConfigure(15);
  let start: ClipboardStatus = await host.clipboardArm();
  let st: ClipboardStatus = start;
  let waited = 0;
  let superseded = 0;
  for (let attempt = 1; attempt <= 3; attempt++) {
    const t0 = performance.now();
    while (performance.now() - t0 < 25_000) {
      await sleep(500);
      st = await host.clipboardStatus();
      if (st.fired || !st.armed) break;
    }
    waited += (performance.now() - t0) / 1000;
    if (st.fired || st.armed || attempt === 3) break;
    superseded += 1;
    start = await host.clipboardArm();
  }
  const rose = start.changeCount === null || st.changeCount === null || st.changeCount > start.changeCount;
  let d3detail = `等了 ${waited.toFixed(1)} 秒 · 计数 ${start.changeCount} → ${st.changeCount} · 被顶替 ${superseded} 次`;
  if (!st.fired) {
    d3detail = !start.armed
      ? '起表时读不到剪贴板计数，计时根本没起来'
      : st.armed ? '仍在计时（档位 15 秒）却到点没清 —— 这条是真失败' : '计时期间剪贴板被别的程序改写过，应用按设计停表走开';
  }
  run.check('D3', '到点之后剪贴板被清掉', st.fired && rose, d3detail);

  await run.mark('D4 清完之后停表');
  const d4 = await host.clipboardStatus();
  run.check('D4', '清完之后停表，不会反复清', !d4.armed && d4.fired === true, `armed=${d4.armed} fired=${d4.fired}`);
  await host.clipboardConfigure(30);
}
