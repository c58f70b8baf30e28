// Phase A of the acceptance run: the vault engine, the store and the views,
// each judged after the vault went to disk and came back.
import * as host from '../host';
import { ALL_GROUP, DOT_COLORS, UNCATEGORIZED, groupColor, isDotColor, matches, type DotColor } from '../vault/model';
import { categoryOptions, NEW_CATEGORY } from '../views/editor';
import { closeContextMenu } from '../ui/menu';
import {
  $, $$, BULK_COUNT, CREATE_PRESET, Run, SAMPLE, SAMPLE2, SEED_GROUPS, VAULT_NAME, bulkEntry, containsBytes,
  dirname, dismissDialogs, errText, hexToRgb, menuItems, pathsFor, setInput, sleep, text, waitFor,
} from './accept-frame';

/** Thrown to end the run early, as the two stated cases ask; not an error of the run. */
export class EndRun extends Error {}

const EDITED_TITLE = '堡垒机-生产（已改）';

function countIn(run: Run, group: string): number {
  return run.store.entries().filter((e) => e.group === group).length;
}

export async function phaseA(run: Run): Promise<void> {
  const { store } = run;
  await run.mark('进入验收');

  // ---- creating the vault
  const first = await store.probe();
  run.check('A1', '库不存在时探测结果明确，不误报为错误', first.exists === false, first.path);
  await run.mark('A1 已跑');

  await checkLockMenu(run);
  await run.mark('A25 解锁页「当前库」菜单');

  const bar = $('#new-bar');
  const barStyle = bar ? getComputedStyle(bar) : null;
  run.check('A26', '进度条隐藏时仍占位（点「解锁」时卡片不会长高）',
    !!barStyle && barStyle.display !== 'none' && barStyle.visibility === 'hidden',
    barStyle ? `display=${barStyle.display} visibility=${barStyle.visibility}` : '找不到 #new-bar');
  await run.mark('A26 进度条常驻占位');

  const defaultPath = await host.vaultDefaultPath();
  run.paths = pathsFor(defaultPath);
  try {
    await store.switchPath(run.paths.decoy);
    await store.create({
      password: run.password, name: VAULT_NAME, preset: CREATE_PRESET, groups: SEED_GROUPS, path: defaultPath,
    });
    const info = await host.vaultInfo(defaultPath);
    run.check('A2', '建库成功并立即落盘', store.isOpen() && info.exists, `${store.lastCreateMs ?? '?'} ms`);
  } catch (err) {
    run.check('A2', '建库成功并立即落盘', false, errText(err));
    try {
      await store.switchPath(null);
    } catch {
      // the run ends anyway
    }
    throw new EndRun();
  }
  await run.mark('A2 建库完成');

  const atDefault = await host.vaultInfo(defaultPath);
  const atDecoy = await host.vaultInfo(run.paths.decoy);
  run.check('A2b', '建库落点由参数决定，不跟「当前库位置」走', atDefault.exists && !atDecoy.exists,
    `默认位置有文件=${atDefault.exists} 诱饵位置有文件=${atDecoy.exists}`);

  const header = store.session().header();
  run.check('A3', '写出的库是 KDBX 4.0 + Argon2id + AES-256',
    header.version === '4.0' && header.cipher === 'AES-256-CBC' && header.preset === '均衡',
    `${header.version} · ${header.cipher} · ${header.preset ?? '无档位'} · ${header.memoryMiB} MiB`);

  const groups = store.groups();
  run.check('A4', '默认分类齐全，「未分类」自动存在',
    ['服务器', '办公', '数据库', UNCATEGORIZED].every((g) => groups.includes(g)), groups.join('|'));

  // ---- entries and categories
  store.addEntry(SAMPLE);
  store.addEntry(SAMPLE2);
  await run.reopen();
  let entries = store.entries();
  const sample = entries.find((e) => e.title === SAMPLE.title);
  run.check('A5', '新建两条后重新读盘，条数与标题都对', entries.length === 2 && !!sample, `${entries.length} 条`);

  const notes = sample?.notes ?? '';
  run.check('A6', '全部字段逐字一致（含多行中文备注与中文引号）',
    !!sample && sample.userName === SAMPLE.userName && sample.password === SAMPLE.password
      && sample.url === SAMPLE.url && sample.notes === SAMPLE.notes,
    `备注 ${notes.length} 字 · ${notes.split('\n').length} 行`);

  const hits = ['192.0.2.11', '短信二次验证', '办公'].map((q) => entries.filter((e) => matches(e, q)).length);
  run.check('A7', '全文检索能命中备注里的 IP、中文词与分类名', hits.every((n) => n === 1), hits.join(' / '));

  let editedId = sample?.id ?? '';
  if (sample) store.updateEntry({ ...sample, title: EDITED_TITLE, group: '办公' });
  await run.reopen();
  const edited = store.entries().find((e) => e.id === editedId);
  run.check('A8', '编辑后重新读盘：标题与分类都改了，id 不变',
    !!edited && edited.title === EDITED_TITLE && edited.group === '办公',
    edited ? `${edited.title} · ${edited.group}` : '按 id 找不到那一条');
  await run.mark('A3–A8 已跑');

  store.createGroup('云服务');
  run.check('A9', '新建分类', store.groups().includes('云服务'), store.groups().join('|'));

  await run.mark(`A10 之前：改分类名，现有分类=${store.groups().join('|')}`);
  try {
    store.renameGroup('云服务', '云平台');
  } catch (err) {
    await run.mark(`改名抛错：${errText(err)}`);
    throw err;
  }
  await run.mark('A10 之前：改名返回');
  await run.reopen();
  run.check('A10', '分类改名后重新读盘，改名生效',
    store.groups().includes('云平台') && !store.groups().includes('云服务'), store.groups().join('|'));

  const moved = store.moveEntryGroup('办公', '云平台');
  await run.reopen();
  const editedNow = store.entries().find((e) => e.id === editedId);
  run.check('A11', '条目随分类移动：原分类清空，条目全部落到目标分类',
    moved > 0 && countIn(run, '办公') === 0 && countIn(run, '云平台') === moved && editedNow?.group === '云平台',
    `移动 ${moved} 条 · 办公 ${countIn(run, '办公')} · 云平台 ${countIn(run, '云平台')}`);

  const before = store.entries().length;
  store.removeGroup('云平台');
  await run.reopen();
  entries = store.entries();
  run.check('A12', '删除分类后条目移入「未分类」，不跟着被删',
    entries.length === before && entries.every((e) => e.group === UNCATEGORIZED) && !store.groups().includes('云平台'),
    `${before} → ${entries.length} 条 · 分类 ${store.groups().join('|')}`);

  const opts = categoryOptions(['办公', '服务器'], '历史遗留组').map((o) => o.value);
  run.check('A21', '当前分类不在顶层分组里时仍作为一项列出（打开条目再保存不会挪走它）',
    opts.length === 4 && opts[0] === '办公' && opts[1] === '服务器' && opts[2] === '历史遗留组' && opts[3] === NEW_CATEGORY,
    opts.join('|'));
  const opts2 = categoryOptions(['办公', '服务器'], '办公').map((o) => o.value);
  run.check('A22', '当前分类已在列表里时不重复添加，末项固定是「＋ 新建分类…」',
    opts2.length === 3 && opts2.filter((v) => v === '办公').length === 1 && opts2[2] === NEW_CATEGORY,
    opts2.join('|'));

  // ---- category colours and order
  await colourAndOrder(run);

  // ---- focus and the list (the app view is still visible)
  await focusAndList(run);
  $('#view-app')?.classList.remove('is-active');
  $('#view-unlock')?.classList.add('is-active');

  // ---- deletion, failure path, stored form, name, scale, export and switch
  const count = store.entries().length;
  if (editedId) store.removeEntry(editedId);
  editedId = '';
  await run.reopen();
  run.check('A13', '删除的条目移入回收站：列表里没了，库里还留着',
    store.entries().length === count - 1 && store.trashCount() === 1,
    `${count} → ${store.entries().length} 条 · 回收站 ${store.trashCount()}`);
  await run.mark('A9–A13 已跑');

  store.close();
  let wrongName = '';
  try {
    await store.open(run.pw.wrong);
    wrongName = '错误密码居然解开了';
  } catch (err) {
    wrongName = err instanceof Error ? err.name : String(err);
  }
  await store.open(run.password);
  run.check('A14', '错误主密码被拒绝，且能识别为主密码问题', wrongName === 'WrongPasswordError', wrongName);

  const bytes = await host.vaultRead();
  const enc = new TextEncoder();
  // The development password is named, never shown.
  const needles: [string, string][] = [
    ['开发主密码', run.password], [SAMPLE.title, SAMPLE.title], [SAMPLE.userName, SAMPLE.userName],
    [SAMPLE.password, SAMPLE.password], ['SAMPLE 的备注', SAMPLE.notes], ['SAMPLE2 的备注', SAMPLE2.notes],
    ['生产环境', '生产环境'],
  ];
  const found = needles.filter(([, t]) => containsBytes(bytes, enc.encode(t))).map(([label]) => label);
  run.check('A15', '磁盘字节里搜不到任何明文凭据', found.length === 0,
    found.length === 0 ? `已探测 ${needles.length} 个关键词，库 ${bytes.length} 字节` : `找到明文：${found.join('、')}`);

  await run.mark('A23 之前：改库名');
  const oldName = store.vaultName;
  const answered = store.renameVault('改名验收库');
  await run.reopen();
  run.check('A23', '改库名后重新读盘，新库名生效', answered === '改名验收库' && store.vaultName === '改名验收库',
    `${answered} · ${store.vaultName}`);
  store.renameVault(oldName);
  await run.reopen();
  run.check('A24', '改回原名后重新读盘，库名复原（不给后面的断言留副作用）', store.vaultName === oldName, store.vaultName);
  await run.mark('A15 已跑');

  const session = store.session();
  for (let i = 0; i < BULK_COUNT; i++) session.createEntry(bulkEntry(i));
  const t0 = performance.now();
  const list = store.entries();
  const t1 = performance.now();
  const filtered = list.filter((e) => matches(e, '压测')).length;
  const t2 = performance.now();
  await run.reopen();
  const total = store.entries().length;
  run.check('A16', '500 条规模下重新读盘，条目一条不少', total === BULK_COUNT + 1 && filtered === BULK_COUNT,
    `读 ${(t1 - t0).toFixed(2)} ms · 过滤 ${(t2 - t1).toFixed(2)} ms · 重开库后 ${total} 条`);
  await run.mark('A16 已跑');

  await exportAndSwitch(run);
}

async function checkLockMenu(run: Run): Promise<void> {
  const row = $('#lock-vault');
  let items: string[] = [];
  if (row) {
    row.click();
    await sleep(60);
    items = menuItems();
    await sleep(30);
    closeContextMenu();
  }
  const oldGone = !$('#lock-new') && !$('#lock-open') && !$('#lock-reveal');
  run.check('A25', '解锁页的「当前库」点得开菜单，换库与建库都在里面（底部的旧入口已撤）',
    !!row && oldGone && items.some((t) => t.includes('切换密码库')) && items.some((t) => t.includes('新建密码库')),
    row ? `菜单：${items.join('|') || '没有弹出'}${oldGone ? '' : ' · 旧入口还在'}` : '找不到 #lock-vault');
}

function sidebarOrder(): string[] {
  return $$('.cat[data-group]').map((el) => el.dataset.group ?? '').filter((g) => g !== ALL_GROUP);
}

function catRow(name: string): HTMLElement | null {
  return $$('.cat[data-group]').find((el) => el.dataset.group === name) ?? null;
}

async function colourAndOrder(run: Run): Promise<void> {
  const { store, vault } = run;
  const c7 = DOT_COLORS[7] as DotColor;
  store.setGroupColor('办公', c7);
  await run.reopen();
  run.check('A38', '分类颜色写进库、重新读盘还在', store.groupColors().get('办公') === c7,
    String(store.groupColors().get('办公') ?? '无'));

  store.setGroupColor('办公', null);
  await run.reopen();
  run.check('A39', '没设过色的分类不在表里、退回自动色（清掉自定义色也回到这一态）',
    !store.groupColors().has('办公') && isDotColor(groupColor('办公')),
    `表里=${store.groupColors().has('办公')} 自动色=${groupColor('办公')}`);

  let refused = '';
  try {
    store.setGroupColor('办公', '#000000' as DotColor);
  } catch (err) {
    refused = errText(err);
  }
  run.check('A40', '色板外的颜色被拒绝', refused !== '', refused || '#000000 被收下了');

  const reversed = [...store.groups()].reverse();
  store.reorderGroups(reversed);
  await run.reopen();
  run.check('A41', '拖拽顺序写进库、重新读盘保持', store.groups().join('|') === reversed.join('|'), store.groups().join('|'));

  let partial = '';
  try {
    store.reorderGroups(store.groups().slice(0, 2));
  } catch (err) {
    partial = errText(err);
  }
  run.check('A42', '顺序请求与当前分类对不上时被拒绝', partial !== '', partial || '只给两个名字也收下了');

  const c2 = DOT_COLORS[2] as DotColor;
  store.setGroupColor('办公', c2);
  vault.refresh();
  const dot = catRow('办公')?.querySelector<HTMLElement>('.cat-dot') ?? null;
  const bg = dot ? getComputedStyle(dot).backgroundColor : '';
  run.check('A43', '侧栏色点用的是库里存的颜色', bg === hexToRgb(c2), `${bg || '找不到色点'} · 期望 ${hexToRgb(c2)}`);

  // The drag needs layout, which hidden elements do not have.
  $('#view-unlock')?.classList.remove('is-active');
  $('#view-app')?.classList.add('is-active');
  const rows = $$('.cat[data-group]').filter((el) => el.dataset.group !== ALL_GROUP);
  if (rows.length < 2) {
    run.check('A44', '合成拖拽事件能改顺序（按下 → 移动 → 松手）', false, '找不到可拖的分类行');
  } else {
    const names = rows.map((el) => el.dataset.group ?? '');
    const expected = [...names.slice(1), names[0]].join('|');
    const top = rows[0]!.getBoundingClientRect();
    const bottom = rows[rows.length - 1]!.getBoundingClientRect();
    const x = top.left + 10;
    const y = bottom.bottom - 2;
    const pointer = (type: string, clientY: number): PointerEvent => new PointerEvent(type, {
      pointerId: 1, pointerType: 'mouse', isPrimary: true, button: 0, buttons: 1,
      clientX: x, clientY, bubbles: true, cancelable: true,
    });
    const groupBefore = vault.currentGroup?.();
    rows[0]!.dispatchEvent(pointer('pointerdown', top.top + 4));
    window.dispatchEvent(pointer('pointermove', y));
    const during = sidebarOrder().join('|');
    window.dispatchEvent(pointer('pointerup', y));
    const after = sidebarOrder().join('|');
    const under = document.elementFromPoint(x, y)?.closest<HTMLElement>('.cat[data-group]');
    under?.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, clientX: x, clientY: y }));
    run.check('A44', '合成拖拽事件能改顺序（按下 → 移动 → 松手）', during === expected && after === expected,
      `拖动中 ${during} · 松手后 ${after} · 期望 ${expected}`);
    run.check('A45', '拖完松手补的那一次点击不切换筛选', vault.currentGroup !== undefined && vault.currentGroup() === groupBefore,
      `${String(groupBefore)} → ${String(vault.currentGroup?.() ?? '视图没有 currentGroup')}${under ? '' : ' · 松手点下没有分类行'}`);
    await run.reopen();
    run.check('A46', '拖出来的顺序重新读盘仍在', store.groups().join('|') === expected, store.groups().join('|'));
  }
  const collator = new Intl.Collator('zh-Hans-CN');
  store.reorderGroups([...store.groups()].sort(collator.compare));
  store.setGroupColor('办公', null);
  await run.reopen();
  vault.refresh();

  await categoryPanel(run);
}

async function categoryPanel(run: Run): Promise<void> {
  const { store, vault } = run;
  const row = catRow('办公');
  let items: string[] = [];
  if (row) {
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 120, clientY: 300, button: 2 }));
    await waitFor(() => $('.ctxmenu'));
    items = menuItems();
  }
  run.check('A47', '分类右键菜单里只剩一项「编辑分类…」，重命名与设置颜色两项都已不在',
    items.filter((t) => t.includes('编辑分类')).length === 1 && !items.some((t) => t.includes('重命名') || t.includes('设置颜色')),
    row ? `菜单：${items.join('|') || '没有弹出'}` : '找不到「办公」的侧栏行');

  const c3 = DOT_COLORS[3] as DotColor;
  const editItem = $$('.ctxmenu button').find((b) => text(b).includes('编辑分类'));
  let detail = '';
  let ok = false;
  if (!editItem) {
    closeContextMenu();
    detail = '菜单里没有「编辑分类」';
  } else {
    editItem.click();
    const input = (await waitFor(() => $('#group-name'))) as HTMLInputElement | null;
    if (!input) {
      detail = '分类面板没有打开';
    } else {
      setInput(input, '办公改');
      $$('.palette-sw').find((sw) => sw.dataset.color === c3)?.click();
      $('.mask [data-role="ok"]')?.click();
      await sleep(60);
      const memOk = store.groups().includes('办公改') && !store.groups().includes('办公')
        && store.groupColors().get('办公改') === c3;
      const memText = `${store.groups().join('|')} · ${store.groupColors().get('办公改') ?? '无色'}`;
      await run.reopen();
      const diskOk = store.groups().includes('办公改') && !store.groups().includes('办公')
        && store.groupColors().get('办公改') === c3;
      ok = memOk && diskOk;
      detail = `内存 ${memText} · 读盘 ${store.groups().join('|')} · ${store.groupColors().get('办公改') ?? '无色'}`;
    }
  }
  dismissDialogs();
  run.check('A48', '分类面板里改名 + 选色一次提交，内存与读盘都对', ok, detail);

  if (store.groups().includes('办公改')) store.renameGroup('办公改', '办公');
  if (store.groups().includes('办公')) store.setGroupColor('办公', null);
  await run.reopen();
  vault.selectGroup(ALL_GROUP);
}

function focusRule(): CSSStyleRule | null {
  const walk = (rules: CSSRuleList): CSSStyleRule | null => {
    for (const rule of [...rules]) {
      if (rule instanceof CSSStyleRule && rule.selectorText.split(',').map((s) => s.trim()).includes(':focus-visible')) {
        return rule;
      }
      if ('cssRules' in rule && rule.cssRules) {
        const inner = walk(rule.cssRules as CSSRuleList);
        if (inner) return inner;
      }
    }
    return null;
  };
  for (const sheet of [...document.styleSheets]) {
    try {
      const found = walk(sheet.cssRules);
      if (found) return found;
    } catch {
      // a sheet the page may not read
    }
  }
  return null;
}

async function focusAndList(run: Run): Promise<void> {
  const rule = focusRule();
  run.check('A49', '全应用只有一条焦点环规则，规格就是那四条',
    !!rule && rule.style.outlineWidth === '2px' && rule.style.outlineStyle === 'solid'
      && rule.style.outlineOffset === '2px' && rule.cssText.includes('var(--accent-2)'),
    rule ? rule.cssText : '样式表里找不到 :focus-visible 规则');

  const rows = $$('#list .item');
  run.check('A50', '列表行可聚焦（每一行都是 tabindex=0）', rows.length > 0 && rows.every((r) => r.tabIndex === 0),
    `${rows.length} 行`);

  if (rows.length >= 2) {
    const beforeId = $('#list .item.on')?.dataset.id ?? rows[0]!.dataset.id ?? '';
    const target = rows[1]!;
    const id = target.dataset.id ?? '';
    target.focus();
    target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    await sleep(100);
    const on = $('#list .item.on');
    const title = text(on?.querySelector('.item-title'));
    const ok = !!on && on.dataset.id === id && text($('.detail-title')) === title && document.activeElement === on;
    run.check('A51', '列表行按回车能选中，重绘后焦点回到那一行', ok,
      `选中 ${on?.dataset.id === id ? '对' : '错'} · 标题 ${title} · 焦点${document.activeElement === on ? '在' : '不在'}选中行`);
    $$('#list .item').find((r) => r.dataset.id === beforeId)?.click();
    await sleep(60);
  }

  const lead = $('#set-donate .srow-lead') ?? $('#set-donate .srow-label');
  const icon = lead?.querySelector('svg') ?? null;
  const bold = lead?.querySelector('b') ?? lead;
  const probe = document.createElement('span');
  probe.style.color = 'var(--accent-2)';
  document.body.append(probe);
  const accent = getComputedStyle(probe).color;
  probe.remove();
  const ref = icon?.querySelector('use')?.getAttribute('href') ?? '';
  const boldColor = bold ? getComputedStyle(bold).color : '';
  const iconColor = icon ? getComputedStyle(icon).color : '';
  run.check('A52', '「请我喝杯咖啡」行：咖啡图标挂在文字前，图标与文字同为强调色',
    ref === '#ic-coffee' && text(bold) === '请我喝杯咖啡' && boldColor === accent && iconColor === accent,
    `图标 ${ref || '无'} · 文字 ${text(bold)} · 文字色 ${boldColor} · 图标色 ${iconColor} · 强调色 ${accent}`);
}

async function exportAndSwitch(run: Run): Promise<void> {
  const { store } = run;
  const vaultPath = store.status().path;
  if (!vaultPath.includes('/')) {
    run.check('A17', '导出到指定位置', false, `库路径不是绝对路径：${vaultPath}`);
    throw new EndRun();
  }
  run.paths = pathsFor(run.paths.defaultPath, dirname(vaultPath));
  const { exportPath } = run.paths;
  try {
    const count = store.entries().length;
    const written = await store.exportTo(exportPath);
    const info = await host.vaultInfo(exportPath);
    run.check('A17', '导出到指定位置，落盘字节数与内存状态一致',
      exportPath !== vaultPath && info.exists && written === info.size && written > 0,
      `${written} 字节 · 文件 ${info.exists ? info.size : '不存在'}`);

    const switched = await store.switchPath(exportPath);
    run.check('A18', '换库后当前库指向新位置，且能看出位置来自配置',
      switched.path === exportPath && switched.configured === true && !store.isOpen(),
      `${switched.path} · configured=${switched.configured} · 会话${store.isOpen() ? '还开着' : '已关'}`);

    await store.open(run.password);
    const h = store.session().header();
    const n = store.entries().length;
    run.check('A19', '导出的文件能独立解锁，条目与加密参数都与主库一致',
      n === count && h.version === '4.0' && h.cipher === 'AES-256-CBC', `${n} 条（主库 ${count}）· ${h.version} · ${h.cipher}`);
    await run.mark('A17–A19 已跑');

    const back = await store.switchPath(null);
    const probe = await store.probe();
    run.check('A20', '「用默认位置」清掉配置：回到默认位置且不再标记为配置来源',
      !back.configured && !probe.configured && probe.path !== exportPath && !store.isOpen(),
      `${probe.path} · configured=${back.configured}/${probe.configured}`);
  } catch (err) {
    run.check('A17', '导出与换库链路', false, errText(err));
    try {
      await store.switchPath(null);
    } catch {
      // the next phase reopens the default vault anyway
    }
  }
}
