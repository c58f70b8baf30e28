// What the screens answer back, in the real program by real input (xdotool):
// a folder or a foreign file where the vault belongs is said at once, before
// any password; a wrong current password keeps the rebuild dialogs open with
// what was typed; the first click right after a dialog closes acts; a
// button's tooltip does not come back over what the button opened.
// Screenshots: build/e2e-feedback-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { desk, launch, until } from './lib.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// ASCII only: xdotool types other characters through a remapped key.
const PASSWORD = 'Initial master pw 42!';
const NEW_PASSWORD = 'New master battery 7#';
const DIALOG = 'body > .mask:not(#editor-mask)';

const shot = (app, step) => app.screenshot(`build/e2e-feedback-${step}.png`);

const unlockCard = (app) => app.eval(`(() => {
  const el = (id) => document.getElementById(id);
  return {
    card: !el('lock-card').classList.contains('hidden') && el('view-unlock').classList.contains('is-active'),
    create: !el('lock-create').classList.contains('hidden'),
    path: el('lock-path').textContent,
    msg: el('lock-msg').textContent,
    danger: getComputedStyle(el('lock-msg')).color,
    pwOff: el('lock-pw').disabled,
    submitOff: el('lock-submit').disabled,
  };
})()`);

const menuItem = (label) => `.ctxmenu button[data-i="${label}"]`;

test('a folder or a foreign file at the vault\'s place is said at once; creating and switching stay open', { timeout: 180000 }, async () => {
  const cases = [
    ['folder', 'mkdir "$VAULT_HOME/vault.kdbx"', '这个位置是一个文件夹，不是库文件'],
    ['text', 'printf "just some notes\\n" > "$VAULT_HOME/vault.kdbx"', '这不是一个 KDBX 文件（文件签名不匹配）'],
  ];
  for (const [name, prelude, why] of cases) {
    const app = await launch({ prelude });
    try {
      await app.waitForLine(/"checkedAt"/, 60000);
      const seen = await until('the unlock card', async () => {
        const s = await unlockCard(app);
        return s.card && s.msg !== '' ? s : null;
      });
      assert.equal(seen.msg, `${why}。点上面的“当前库”可以切换或新建密码库`, name);
      assert.deepEqual([seen.pwOff, seen.submitOff], [true, true], name);
      if (name === 'folder') assert.equal(seen.path.includes(' · '), false, `a folder shows no size: ${seen.path}`);
      await shot(app, `refused-${name}`);

      const d = await desk(app);
      await d.click('#lock-vault');
      const labels = await until('the vault menu', () => app.eval(`[...document.querySelectorAll('.ctxmenu button')].map((b) => b.textContent)`));
      assert.deepEqual(labels.slice(0, 2), ['切换密码库…', '新建密码库…']);
      await d.click(menuItem(1));
      await until('the create card', async () => (await unlockCard(app)).create);
      assert.equal(await app.eval(`document.getElementById('new-pw').disabled`), false);
      assert.equal(await app.eval(`document.getElementById('new-back').textContent`), '返回解锁');
      await d.click('#new-back');
      const back = await until('the unlock card again', async () => {
        const s = await unlockCard(app);
        return s.card ? s : null;
      });
      assert.equal(back.msg, seen.msg);
    } finally {
      await app.stop();
    }
  }
});

test('rebuild dialogs stay open on a wrong current password; a click right after a dialog closes acts; tooltips do not outlive their click', { timeout: 240000 }, async () => {
  const app = await launch({ env: { VAULT_DEV: 'unlocked,settings', VAULT_DEV_PASSWORD: PASSWORD } });
  try {
    await until('the settings panel over an open vault', () => app.eval(
      `document.querySelector('#pane-settings').classList.contains('is-active') && !document.querySelector('#set-kdf-change').disabled`,
    ).catch(() => false), 90000);
    const d = await desk(app);

    // The master password: a wrong current one is said under the fields, all three kept.
    await d.click('#set-change-pw');
    await until('the password dialog', () => app.eval(`document.activeElement?.id === 'secret-old'`));
    await d.type('wrong password 1');
    await d.click('#secret-next');
    await d.type(NEW_PASSWORD);
    await d.click('#secret-again');
    await d.type(NEW_PASSWORD);
    await d.click(`${DIALOG} [data-role="ok"]`);
    const after = await until('the refusal in the dialog', () => app.eval(`(() => {
      const m = document.querySelector(${JSON.stringify(DIALOG)});
      const err = m?.querySelector('[data-role="err"]')?.textContent ?? '';
      return err === '' ? null : { err, title: m.querySelector('h2').textContent,
        values: ['old', 'next', 'again'].map((id) => document.getElementById('secret-' + id).value),
        focus: document.activeElement?.id, toast: document.querySelector('#toast.on span')?.textContent ?? null };
    })()`), 60000);
    assert.deepEqual(after, { err: '主密码不正确', title: '修改主密码', values: ['wrong password 1', NEW_PASSWORD, NEW_PASSWORD], focus: 'secret-old', toast: null });
    await shot(app, 'password-dialog-kept');
    await d.key('Escape');
    await until('the dialog gone', async () => (await app.eval(`document.querySelectorAll(${JSON.stringify(DIALOG)}).length`)) === 0);

    // The preset: the choice stays with the refusal.
    await d.click('#set-kdf-change');
    await until('the preset dialog', () => app.eval(`document.activeElement?.id === 'secret-pw'`));
    await d.click(`${DIALOG} .seg-btn[data-value="流畅"]`);
    await d.click('#secret-pw');
    await d.type('wrong password 2');
    await d.key('Return');
    const preset = await until('the refusal in the preset dialog', () => app.eval(`(() => {
      const m = document.querySelector(${JSON.stringify(DIALOG)});
      const err = m?.querySelector('[data-role="err"]')?.textContent ?? '';
      return err === '' ? null : { err, chosen: m.querySelector('.seg-btn.on').dataset.value, pw: document.getElementById('secret-pw').value };
    })()`), 60000);
    assert.deepEqual(preset, { err: '主密码不正确', chosen: '流畅', pw: 'wrong password 2' });
    await shot(app, 'preset-dialog-kept');

    // Closed by a click on its cancel button, then at once a click on the
    // closing button of the settings: the second click must act.
    const [cx, cy] = await d.point(`${DIALOG} [data-role="cancel"]`);
    const [sx, sy] = await d.point('#set-close');
    d.xdo('mousemove', cx, cy, 'click', '1', 'mousemove', sx, sy, 'click', '1');
    await until('the vault screen', () => app.eval(`!document.querySelector('#pane-settings').classList.contains('is-active')`), 5000);
    assert.equal(await app.eval(`document.querySelectorAll(${JSON.stringify(DIALOG)}).length`), 0);

    // Escape, then at once a click where the pointer already rests.
    await d.click('#cats-new');
    await until('the category dialog', () => app.eval(`!!document.querySelector('#group-name')`));
    await d.move('#btn-new-entry');
    d.xdo('key', 'Escape', 'click', '1');
    await until('the editor', () => app.eval(`!document.querySelector('#editor-mask').classList.contains('hidden')`), 5000);
    // The editor closed by its cancel button, then at once the new-category button.
    const [ex, ey] = await d.point('#editor-cancel');
    const [nx, ny] = await d.point('#cats-new');
    d.xdo('mousemove', ex, ey, 'click', '1', 'mousemove', nx, ny, 'click', '1');
    await until('the category dialog after the editor', () => app.eval(`!!document.querySelector('#group-name')`), 5000);
    // A click on the backdrop, then at once the new-entry button.
    const [bx, by] = await d.point('#btn-new-entry');
    const [vx, vy] = await d.point('#detail');
    d.xdo('mousemove', vx, vy + 150, 'click', '1', 'mousemove', bx, by, 'click', '1');
    await until('the editor after the backdrop', () => app.eval(`!document.querySelector('#editor-mask').classList.contains('hidden') && !document.querySelector('#group-name')`), 5000);
    await d.key('Escape');

    // Tooltips: shown on hover, gone after the click and not back at the
    // next small movement over the button that opened something.
    for (const [button, opened] of [
      ['#btn-vault', `!!document.querySelector('.ctxmenu')`],
      ['#btn-new-entry', `!document.querySelector('#editor-mask').classList.contains('hidden')`],
    ]) {
      await d.move('#list');
      await sleep(600);
      await d.move(button);
      await d.move(button, 1, 0);
      await until(`the tooltip of ${button}`, () => d.tooltip(), 6000, 200);
      const [x, y] = await d.point(button);
      d.xdo('click', '1');
      await until(`what ${button} opens`, () => app.eval(opened), 5000);
      for (const dx of [2, 3, 2]) {
        d.xdo('mousemove', x + dx, y + 1);
        await sleep(400);
      }
      await sleep(1500);
      await shot(app, `tooltip-${button.slice(1)}`);
      assert.equal(d.tooltip(), false, `the tooltip of ${button} came back over what it opened`);
      await d.key('Escape');
      await until('closed again', async () => !(await app.eval(opened)), 5000);
    }
  } finally {
    await app.stop();
  }
});
