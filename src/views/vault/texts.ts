// The vault screen's words and the names of an entry's fields.
import { shortcut } from '../../shell/platform';

export const FIELD_USER = '账号';
export const FIELD_URL = '网址';
export const FIELD_PASSWORD = '密码 / 密钥';

export const VAULT_TEXTS = {
  categories: '分类',
  newCategory: '新建分类',
  noMatch: (q: string) => `没有匹配“${q}”的条目`,
  noMatchHint: '换个关键词，或清掉搜索',
  emptyGroup: '这个分类还没有条目',
  emptyGroupHint: `按 ${shortcut('N')} 新建`,
  count: (n: number) => `${n} 条`,
  allScope: '全部分类',
  pickOne: '选一条查看详情',
  pickOneHint: `或按 ${shortcut('N')} 新建`,
  updated: (date: string) => `更新于 ${date}`,
  edit: '编辑',
  delete: '删除',
  unset: '未填写',
  hiddenPassword: '••••••••••••',
  toggle: '显示 / 隐藏',
  copy: '复制',
  openInBrowser: '在浏览器打开',
  notes: '备注',
  copyNotes: '复制备注',
  editGroup: '编辑分类…',
  deleteGroup: '删除分类',
  newGroupItem: '新建分类…',
  nothingToCopy: '这一项没有内容可复制',
  copyFailed: '复制失败，请手动选中文字复制',
  copied: '已复制',
  copiedClears: (s: number) => `已复制 · ${s} 秒后自动清空`,
  openFailed: (err: string) => `打开失败：${err}`,
  dismiss: '知道了',
} as const;
