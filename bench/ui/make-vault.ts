// Writes a vault of N generated entries with a cheap KDF, so that unlocking it
// in the webview costs next to nothing and the figures are the views' own.
//   node bench/kdf/run.mjs bench/ui/make-vault.ts <file> <entries> <password>
import { writeFileSync } from 'node:fs';
import { CHEAP_KDF, setUpVaultEngine } from '../../src/vault/engine-node';
import { VaultSession } from '../../src/vault/kdbx';

const [file, count, password] = process.argv.slice(3);
if (!file || !count || !password) throw new Error('usage: make-vault.ts <file> <entries> <password>');

setUpVaultEngine();
const cats = ['服务器', '办公', '数据库', '云服务', 'Personal', 'Finance', 'Travel', 'Games'];
const words = ['跳板机', '邮箱', 'GitLab', '报表库', 'VPN', '路由器', 'Jenkins', '工资条', 'Wiki', '监控'];
const s = await VaultSession.create({ name: 'bench', password, preset: '流畅', groups: cats }, CHEAP_KDF);
for (let i = 0; i < Number(count); i++) {
  s.createEntry({
    title: `${words[i % words.length]} ${i} 号`,
    userName: `user${i}@example.org`,
    password: `Fake!${(i * 7919).toString(36)}-${i}`,
    url: `https://host${i % 97}.example.org/login`,
    notes: i % 3 === 0 ? `第一行 ${i}\n第二行 more text for the notes field` : '',
    group: cats[i % cats.length]!,
  });
}
writeFileSync(file, await s.toBytes());
