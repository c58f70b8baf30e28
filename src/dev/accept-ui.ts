// Phases E, F, H and I of the acceptance run: the copy shortcut, the mask
// animation, the input-method guards, and the about group with its update check.
import * as host from '../host';
import { normalizeEntryUrl } from '../vault/model';
import { FIELD_PASSWORD, FIELD_URL, FIELD_USER } from '../views/vault';
import { isNewer } from '../main/update-check';
import { shortcut } from '../shell/platform';
import { $, $$, Run, hasKeyframes, iconRef, keydown, setInput, sleep, text } from './accept-frame';

function detailRow(field: string): HTMLElement | null {
  return $$('#detail .row').find((r) => r.dataset.field === field) ?? null;
}

function rowValue(field: string): string | null {
  return detailRow(field)?.querySelector<HTMLElement>('[data-copy]')?.getAttribute('data-copy') ?? null;
}

export async function phaseE(run: Run): Promise<void> {
  await run.mark('E 段开始：重新解锁并把主视图显出来');
  await run.ensureOpen();
  run.showVault();
  await sleep(250);

  const user = rowValue(FIELD_USER);
  const pw = rowValue(FIELD_PASSWORD);
  const url = rowValue(FIELD_URL);
  const distinct = user !== null && pw !== null && url !== null && user !== pw && pw !== url && user !== url;
  run.check('E1', '详情栏三个可复制字段的值互不相同（否则下面几条没有判别力）', distinct,
    `账号 ${user?.length ?? '无'} · 密码 ${pw?.length ?? '无'} · 网址 ${url?.length ?? '无'} 字`);
  await run.mark(`E1 三个字段值互不相同：${distinct}`);

  (document.activeElement as HTMLElement | null)?.blur?.();
  const fallback = run.vault.copyCurrentField();
  await sleep(120);
  run.check('E2', `焦点不在字段行上时，${shortcut('C')} 退到密码`, distinct && fallback === pw,
    fallback === null ? '没有复制' : fallback === pw ? '复制的是密码' : '复制的不是密码');

  detailRow(FIELD_USER)?.focus();
  await sleep(120);
  const gotUser = run.vault.copyCurrentField();
  detailRow(FIELD_URL)?.focus();
  await sleep(120);
  const gotUrl = run.vault.copyCurrentField();
  run.check('E3', `${shortcut('C')} 复制焦点所在的那一行`, distinct && gotUser === user && gotUrl === url,
    `账号行${gotUser === user ? '对' : '错'} · 网址行${gotUrl === url ? '对' : '错'}`);
  await host.clipboardConfigure(30);

  const countBefore = (await host.clipboardStatus()).changeCount;
  const taken = keydown(document, 'c', 'plain', { ctrlKey: true }).defaultPrevented;
  await sleep(400);
  const countAfter = (await host.clipboardStatus()).changeCount;
  await run.mark(`E4 合成 ${shortcut('C')}：接管=${taken} 计数 ${countBefore} → ${countAfter}`);
  run.check('E4', `合成的 ${shortcut('C')} 被接管（只验网页侧接线；真有按键时菜单会不会先拿走它见附录 N）`, taken,
    `接管=${taken} · 剪贴板计数 ${countBefore} → ${countAfter}`);

  const notes = $('#detail .block-v');
  const selection = window.getSelection();
  let made = false;
  let takenWithSelection = false;
  if (notes && selection) {
    const range = document.createRange();
    range.selectNodeContents(notes);
    selection.removeAllRanges();
    selection.addRange(range);
    made = !selection.isCollapsed && selection.toString().trim() !== '';
    takenWithSelection = keydown(document, 'c', 'plain', { ctrlKey: true }).defaultPrevented;
    selection.removeAllRanges();
  }
  await run.mark(`E5 有选区：造出选区=${made} 接管=${takenWithSelection}`);
  run.check('E5', `有文字被选中时 ${shortcut('C')} 让系统去复制，不截胡`, made && !takenWithSelection,
    made ? `接管=${takenWithSelection}` : '造不出选区');

  await run.mark('E6/E7 网址行打开按钮（不真开）');
  const open = detailRow(FIELD_URL)?.querySelector<HTMLElement>('[data-open]')?.getAttribute('data-open') ?? null;
  run.check('E6', '网址行有「在浏览器打开」按钮，值与行内存值一致', open !== null && open.trim() !== '' && open === url,
    open === null ? '没有打开按钮' : open === url ? '一致' : '与行值不同');

  const cases: [string, string][] = [
    ['vpn.example.com', 'https://vpn.example.com'],
    ['192.0.2.11', 'https://192.0.2.11'],
    ['  vpn.example.com  ', 'https://vpn.example.com'],
    ['http://vpn.example.com', 'http://vpn.example.com'],
    ['HTTPS://VPN.EXAMPLE.COM', 'HTTPS://VPN.EXAMPLE.COM'],
  ];
  const wrong = cases.filter(([input, want]) => normalizeEntryUrl(input) !== want).map(([input]) => JSON.stringify(input));
  run.check('E7', '裸域名补全 https://，已写的协议照原样保留，其它协议原样交给宿主去拒绝', wrong.length === 0,
    wrong.length === 0 ? `${cases.length} 例全对` : `错例：${wrong.join('、')}`);
}

function editorOpen(): boolean {
  const mask = $('#editor-mask');
  return !!mask && !mask.classList.contains('hidden');
}

async function openEditor(): Promise<void> {
  $('#detail [data-act="edit"]')?.click();
  await sleep(150);
}

async function closeEditor(): Promise<void> {
  if (!editorOpen()) return;
  $('#editor-close')?.click();
  await sleep(80);
}

function animationOf(el: Element | null | undefined): string {
  return el ? getComputedStyle(el).animationName : '';
}

export async function phaseF(run: Run): Promise<void> {
  await run.mark('F 段开始：掩码切换动效');
  const probe = hasKeyframes('pw-swap') && !hasKeyframes('pw-swap-并不存在');
  await run.mark(`F 关键帧探针可用=${probe}`);
  $('#list .item')?.click();
  await sleep(150);

  const pwRow = detailRow(FIELD_PASSWORD);
  const eye = pwRow?.querySelector<HTMLElement>('[data-act="reveal"]') ?? null;
  const expected = rowValue(FIELD_PASSWORD);
  if (!pwRow || !eye || expected === null) {
    run.check('F1', '详情栏密码行接上掩码切换动效', false, '密码行 / 眼睛按钮 / 期望值 缺一');
    run.check('F2', '非切换引起的重绘不带动效类', false, '同上');
  } else {
    eye.click();
    await sleep(60);
    const value = detailRow(FIELD_PASSWORD)?.querySelector<HTMLElement>('.row-v') ?? null;
    const swap = !!value?.classList.contains('is-swap');
    const anim = animationOf(value);
    run.check('F1', '点眼睛后新节点带 .is-swap，关键帧也在样式表里',
      swap && anim === 'pw-swap' && probe && value?.textContent === expected,
      `is-swap=${swap} 动画=${anim || '无'} 探针=${probe} 明文${value?.textContent === expected ? '对' : '不对'}`);

    const search = $('#search') as HTMLInputElement | null;
    if (!search) {
      run.check('F2', '非切换引起的重绘不带动效类', false, '找不到搜索框');
    } else {
      setInput(search, '堡垒');
      await sleep(80);
      setInput(search, '');
      await sleep(80);
      const after = detailRow(FIELD_PASSWORD)?.querySelector('.row-v') ?? null;
      run.check('F2', '对照：搜索重绘后不带动效类（否则每敲一个字都会闪）', !!after && !after.classList.contains('is-swap'),
        after ? `is-swap=${after.classList.contains('is-swap')}` : '重绘后没有密码行');
    }
  }

  await openEditor();
  const field = $('#f-pw');
  const button = $('#f-pw-reveal');
  if (!editorOpen() || !field || !button) {
    run.check('F3', '编辑弹窗的眼睛切换到明文', false, '弹窗没开或找不到输入框');
    run.check('F4', '重开弹窗时掩码状态与图标一起复位', false, '同上');
    await closeEditor();
    return;
  }
  const maskedAtFirst = field.classList.contains('pw-mask') && iconRef(button) === '#ic-eye';
  button.click();
  await sleep(60);
  const icon = button.querySelector('svg');
  const iconAnim = animationOf(icon) === 'eye-pop' ? 'eye-pop' : animationOf(button);
  const shown = !field.classList.contains('pw-mask') && iconRef(button) === '#ic-eye-off';
  const fieldAnim = animationOf(field);
  run.check('F3', '编辑弹窗的眼睛切换到明文，图标换掉并带 .is-swap / .is-pop',
    maskedAtFirst && shown && fieldAnim === 'pw-swap' && iconAnim === 'eye-pop' && probe,
    `起初掩码=${maskedAtFirst} 切换后明文=${shown} 图标 ${iconRef(button)} 输入框动画=${fieldAnim || '无'} 图标动画=${iconAnim || '无'}`);

  button.click();
  await sleep(60);
  $('#editor-close')?.click();
  await sleep(80);
  await openEditor();
  const again = $('#f-pw');
  const againButton = $('#f-pw-reveal');
  const reset = editorOpen() && !!again?.classList.contains('pw-mask') && iconRef(againButton) === '#ic-eye'
    && !againButton?.classList.contains('is-pop');
  run.check('F4', '重开弹窗时掩码状态与图标一起复位，且不补播动画', reset,
    `打开=${editorOpen()} 掩码=${again?.classList.contains('pw-mask')} 图标 ${iconRef(againButton)} is-pop=${againButton?.classList.contains('is-pop')}`);
  await closeEditor();
}

async function editorCheck(run: Run, id: string, name: string, act: () => Promise<boolean>): Promise<void> {
  if (!editorOpen()) await openEditor();
  if (!editorOpen()) {
    run.check(id, name, false, '编辑弹窗没打开');
    return;
  }
  const ok = await act();
  run.check(id, name, ok, `弹窗${editorOpen() ? '开着' : '已关'}`);
}

function clearLockFields(): void {
  for (const id of ['#lock-pw', '#new-name']) {
    const el = $(id) as HTMLInputElement | null;
    if (el) el.value = '';
  }
  for (const id of ['#lock-msg', '#new-msg']) {
    const el = $(id);
    if (el) el.textContent = '';
  }
}

export async function phaseH(run: Run): Promise<void> {
  await run.mark('H 段开始：输入法组合态');
  const title = () => $('#f-title') ?? document.body;
  await editorCheck(run, 'A27', '标题框里的回车不提交：输入法选词那一下（isComposing / keyCode 229 两种表征）', async () => {
    keydown(title(), 'Enter', 'composing');
    keydown(title(), 'Enter', 'legacy');
    await sleep(80);
    return editorOpen();
  });
  await editorCheck(run, 'A28', '回车提交这个行为本身已撤掉：非组合态的回车同样不提交', async () => {
    keydown(title(), 'Enter');
    await sleep(150);
    return editorOpen();
  });
  await editorCheck(run, 'A29', '输入法里按 Esc 是在取消候选词，不会把编辑弹窗关掉', async () => {
    keydown(title(), 'Escape', 'composing');
    await sleep(80);
    return editorOpen();
  });
  await editorCheck(run, 'A30', '对照：非组合态的 Esc 照常关窗（守卫没有把按键整个拦下）', async () => {
    keydown(title(), 'Escape');
    await sleep(150);
    return !editorOpen();
  });
  await editorCheck(run, 'A31', '对照：撤掉回车之后，「保存」按钮照常关窗（保存路径没被一起删掉）', async () => {
    $('#editor-save')?.click();
    await sleep(220);
    return !editorOpen();
  });
  await closeEditor();

  clearLockFields();
  const lockPw = $('#lock-pw');
  const newName = $('#new-name');
  if (lockPw && newName) {
    for (const target of [lockPw, newName]) {
      keydown(target, 'Enter', 'composing');
      keydown(target, 'Enter', 'legacy');
    }
  }
  await sleep(150);
  const quiet = !!lockPw && !!newName && text($('#lock-msg')) === '' && text($('#new-msg')) === '';
  run.check('A32', '解锁卡与建库卡的回车都不触发：输入法选词那一下（两种表征各派发一次）', quiet,
    lockPw && newName ? `解锁提示「${text($('#lock-msg'))}」· 建库提示「${text($('#new-msg'))}」` : '找不到 #lock-pw 或 #new-name');

  let lockMsg = '';
  let newMsg = '';
  if (lockPw && newName) {
    keydown(lockPw, 'Enter');
    await sleep(180);
    lockMsg = text($('#lock-msg'));
    keydown(newName, 'Enter');
    await sleep(180);
    newMsg = text($('#new-msg'));
  }
  run.check('A33', '对照：非组合态的回车照常触发（解锁提示「请输入主密码」、建库提示「请输入库名」）',
    lockMsg.includes('请输入主密码') && newMsg.includes('请输入库名'), `解锁提示「${lockMsg}」· 建库提示「${newMsg}」`);
  clearLockFields();
}

export async function phaseI(run: Run): Promise<void> {
  await run.mark('I 段开始：关于与更新检查');
  const version = await host.appVersion();
  const shown = text($('#set-version'));
  run.check('A34', '设置页「关于」组显示的版本与宿主一致（界面上没有第二处写版本号）',
    version !== '' && shown === `v${version}`, `界面 ${shown || '空'} · 宿主 ${version || '空'}`);

  const answers = [isNewer('1.0.1', '1.0.0'), isNewer('1.0.0', '1.0.0'), isNewer('0.9.9', '1.0.0'), isNewer('1.0', '1.0.0')];
  run.check('A35', '版本比较：更高为真，同版与更低为假（含缺位 `1.0` vs `1.0.0`）',
    answers[0] === true && answers.slice(1).every((a) => a === false), answers.join(' / '));

  const button = $('#set-check-update') as HTMLButtonElement | null;
  const idleText = text(button);
  let busy = false;
  let busyText = '';
  if (button) {
    button.click();
    busyText = text(button);
    busy = busyText.includes('检查中') && button.disabled;
  }
  run.check('A36', '点「立即检查」立刻进入检查中（禁用按钮，文案变「检查中…」）', idleText.includes('立即检查') && busy,
    button ? `${idleText} → ${busyText} · 禁用=${button.disabled}` : '找不到 #set-check-update');

  for (let i = 0; i < 40 && button && text(button).includes('检查中'); i++) await sleep(150);
  const settled = !!button && !text(button).includes('检查中') && !button.disabled;
  run.check('A37', '检查会收敛到终态：不卡在「检查中…」，按钮恢复可点', settled,
    `${text(button)} · ${text($('#set-update-state'))}`);
}
