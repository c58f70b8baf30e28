import { describe, expect, it } from 'vitest';
import { DEMO_CAT_COLORS, DEMO_ENTRIES } from './seed';
import { DOT_COLORS } from '../vault/model';

describe('demo data', () => {
  it('has 29 fictional entries in the documented category counts', () => {
    expect(DEMO_ENTRIES).toHaveLength(29);
    const counts = new Map<string, number>();
    for (const e of DEMO_ENTRIES) counts.set(e.group, (counts.get(e.group) ?? 0) + 1);
    expect(Object.fromEntries(counts)).toEqual({ 服务器: 7, 办公: 6, 数据库: 4, 云服务: 6, 未分类: 6 });
    const docHosts = /^(?:(?:https?:\/\/)?(?:[\w.-]*example\.com|192\.0\.2\.\d+|198\.51\.100\.\d+|203\.0\.113\.\d+|localhost)(?::\d+)?(?:\/\S*)?|[\w.-]+\.(?:com|cn)|—)$/;
    for (const e of DEMO_ENTRIES) {
      expect(e.url, e.title).toMatch(docHosts);
      // Every IP anywhere in the data lies in a documentation range.
      for (const ip of `${e.url}\n${e.notes}`.match(/\b\d+\.\d+\.\d+\.\d+\b/g) ?? []) {
        expect(ip, e.title).toMatch(/^(192\.0\.2|198\.51\.100|203\.0\.113)\./);
      }
    }
    const exempt = new Set(['打印机后台', '会议室投屏码', "Let's Encrypt 证书管理器", 'Eagle 素材库']);
    for (const e of DEMO_ENTRIES) if (!exempt.has(e.title)) expect(e.password.startsWith('Fake!'), e.title).toBe(true);
    expect(DEMO_CAT_COLORS.map(([, c]) => DOT_COLORS.indexOf(c))).toEqual([7, 8, 4, 2, 6]);
  });
});

