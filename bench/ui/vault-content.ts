// The generated vault content of the view and unlock benchmarks: N entries
// over eight categories, Chinese and Latin titles, every third with notes.
import type { KdfParams } from '../../src/vault/kdf';
import { VaultSession } from '../../src/vault/kdbx-session';

const CATEGORIES = ['服务器', '办公', '数据库', '云服务', 'Personal', 'Finance', 'Travel', 'Games'];
const WORDS = ['跳板机', '邮箱', 'GitLab', '报表库', 'VPN', '路由器', 'Jenkins', '工资条', 'Wiki', '监控'];

export async function benchVault(count: number, password: string, kdf: KdfParams): Promise<VaultSession> {
  const s = await VaultSession.create({ name: 'bench', password, preset: '流畅', groups: CATEGORIES }, kdf);
  for (let i = 0; i < count; i++) {
    s.createEntry({
      title: `${WORDS[i % WORDS.length]} ${i} 号`,
      userName: `user${i}@example.org`,
      password: `Fake!${(i * 7919).toString(36)}-${i}`,
      url: `https://host${i % 97}.example.org/login`,
      notes: i % 3 === 0 ? `第一行 ${i}\n第二行 more text for the notes field` : '',
      group: CATEGORIES[i % CATEGORIES.length]!,
    });
  }
  return s;
}
