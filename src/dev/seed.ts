// Demo data for development runs: fictional categories and entries that make
// the interface worth looking at (counts, long names, multi-line notes, mixed
// Chinese and Latin titles, search hits). Everything is made up: host names
// live under example.com, addresses in the documentation ranges
// (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24), accounts are "demo"
// accounts and passwords start with "Fake!". Loaded only under development
// switches, never in normal use.
import type { EntryInput } from '../vault/session';
import { DOT_COLORS, UNCATEGORIZED, type DotColor } from '../vault/model';
import { MemorySession } from '../vault/memory-session';

export const DEMO_GROUPS: readonly string[] = ['服务器', '办公', '数据库', '云服务'];

const NONE = '—';

function entry(group: string, title: string, userName: string, password: string, url: string, notes: string[]): EntryInput {
  return { title, userName, password, url, notes: notes.join('\n'), group };
}

export const DEMO_ENTRIES: readonly Readonly<EntryInput>[] = Object.freeze([
  // 服务器
  entry('服务器', '公司 VPN', 'demo.user', 'Fake!Gtw-01', 'vpn.example.com', [
    '入口：vpn.example.com',
    '备用地址：203.0.113.9:443',
    '登录方式：账号密码 + 手机令牌',
    '',
    '连续输错 3 次锁定 30 分钟。',
  ]),
  entry('服务器', '堡垒机-生产', 'demo.admin', 'Fake!Hops-02', '192.0.2.11', [
    'JumpServer v3.10.7',
    'https://192.0.2.11',
    '端口：443 / SSH 转发 2222',
    '',
    '登录后在「我的资产」里选目标主机，禁止直连生产机。',
  ]),
  entry('服务器', '堡垒机-测试', 'demo.admin', 'Fake!Hops-03', '198.51.100.11', [
    '测试环境，每周日凌晨重置数据。',
    '账号与生产堡垒机分开管理。',
  ]),
  entry('服务器', '跳板机-运维', 'demo.ops', 'Fake!Hops-04', '192.0.2.5', [
    'ssh -p 2222 demo.ops@192.0.2.5',
    '',
    '只用密钥登录，密码仅作应急。',
  ]),
  entry('服务器', 'NAS 管理后台', 'demo.user', 'Fake!Dsk-05', '192.0.2.20:5000', [
    '型号 DS920+，系统 DSM 7.2',
    '内网地址：192.0.2.20',
    '外网访问：QuickConnect 已关闭',
    '',
    '备份计划：每天 02:00 增量，每周六 03:30 全量。',
  ]),
  entry('服务器', '路由器-主', 'demo.admin', 'Fake!Switch-06', '192.0.2.1', [
    '型号 AX6000，固件 1.1.4',
    '',
    '端口转发：外网 8443 → 192.0.2.20:5001，外网 2222 → 192.0.2.5:22',
  ]),
  entry('服务器', 'Jenkins 构建机', 'demo.build', 'Fake!Forge-07', 'http://198.51.100.30:8080', [
    '夜间构建 23:00 自动触发。',
    '插件升级前先做快照。',
  ]),
  // 办公
  entry('办公', '企业邮箱', 'demo.mail@example.com', 'Fake!Post-08', 'mail.example.com', [
    'Exchange 邮箱，已开两步验证。',
    'IMAP 993 / SMTP 465',
    '客户端登录请用应用专用密码。',
  ]),
  entry('办公', 'OA 系统', 'demo.user', 'Fake!Hr-09', 'oa.example.com', [
    '请假、报销都在这里提交。',
    '审批流：组长 → 部门经理 → 人事',
  ]),
  entry('办公', '企业微信管理后台', 'demo.user', 'Fake!Team-10', 'work.weixin.qq.com', [
    '管理员扫码登录，密码用于应急。',
    '通讯录同步每天 08:00。',
  ]),
  entry('办公', '钉钉-部门管理员', '138****5678', 'Fake!Chat-11', 'oa.dingtalk.com', [
    '部门管理员账号，换人时记得转交。',
  ]),
  entry('办公', '打印机后台', 'demo.admin', '90817263', '192.0.2.88', [
    '出厂默认密码一直没改过。',
  ]),
  entry('办公', '会议室投屏码', NONE, '5286', NONE, [
    '大会议室投屏码，每月初更换。',
    '下个月起改为 4630。',
  ]),
  // 数据库
  entry('数据库', '生产库-MySQL', 'demo_app', 'Fake!Sq-13', '192.0.2.21:3306', [
    '库名：shop_prod',
    'mysql -h 192.0.2.21 -P 3306 -u demo_app -p shop_prod',
    '',
    '⚠️ 只读副本在 192.0.2.24，报表查询请走副本。',
  ]),
  entry('数据库', '生产库-Redis', 'default', 'Fake!Sq-14', '192.0.2.22:6379', [
    '缓存与会话共用一个实例。',
    '禁止在生产执行 FLUSHALL。',
  ]),
  entry('数据库', '测试库-PostgreSQL', 'postgres', 'Fake!Sq-15', '198.51.100.21:5432', [
    'psql -h 198.51.100.21 -p 5432 -U postgres',
    '',
    '每天 06:00 从生产脱敏同步。',
  ]),
  entry('数据库', 'MongoDB-日志库', 'demo_logger', 'Fake!Sq-16', '192.0.2.23:27017', [
    '日志保留 90 天，过期自动清理。',
    '副本集名称：rs-logs',
  ]),
  // 云服务
  entry('云服务', '腾讯云-主账号', 'demo-cloud', 'Fake!Stack-17', 'console.cloud.tencent.com', [
    '账号 ID：1000****4321',
    'MFA 绑定在运维手机上。',
    '',
    '⚠️ 主账号只用于付款和开子账号，日常操作用子账号。',
  ]),
  entry('云服务', '腾讯云-运维子账号', 'demo.ops@example.com', 'Fake!Stack-18', 'console.cloud.tencent.com', [
    '权限：CVM、CLB、COS 读写',
    '生产服务器 203.0.113.18，nginx 1.24',
  ]),
  entry('云服务', '备案系统', 'demo-cloud', 'Fake!Filed-19', 'beian.miit.gov.cn', [
    '备案主体为公司，负责人是运维组长。',
    '变更网站信息需提前两周准备材料。',
  ]),
  entry('云服务', '域名注册商', 'demo-cloud', 'Fake!Realms-20', 'dc.console.aliyun.com', [
    'example.com 在这里注册。',
    '到期日：2027-03-18',
    '已开启自动续费。',
  ]),
  entry('云服务', 'Cloudflare', 'demo.dns@example.com', 'Fake!Ed-21', 'dash.cloudflare.com', [
    'DNS 托管和 CDN，改解析前先截图留档。',
  ]),
  entry('云服务', "Let's Encrypt 证书管理器", NONE, NONE, 'localhost:8080', [
    '证书由命令行工具 certbot 自动续期，无需密码。',
    '续期命令：certbot renew --quiet',
    '证书目录：/etc/letsencrypt/live/example.com/',
  ]),
  // 未分类
  entry(UNCATEGORIZED, 'GitHub', 'demo-gh', 'Fake!Vcs-22', 'github.com', [
    '已开两步验证（TOTP）。',
    '恢复码打印后放在抽屉里。',
    '',
    '私有仓库：demo-gh/infra-notes',
  ]),
  entry(UNCATEGORIZED, 'Figma', 'demo.design@example.com', 'Fake!Draws-23', 'www.figma.com', [
    '团队版席位 3 个。',
    '设计稿统一放在「产品」项目下。',
  ]),
  entry(UNCATEGORIZED, 'WordPress 后台', 'demo-cloud', 'Fake!Bl-24', 'blog.example.com/wp-admin', [
    '公司博客，跑在云主机上的 Docker 里。',
    '插件：Yoast SEO、WP Super Cache',
    '主题：Astra',
  ]),
  entry(UNCATEGORIZED, 'Jellyfin', 'demo.user', 'Fake!Mv-25', 'http://192.0.2.20:8096', [
    '影音库在 NAS 上。',
    '媒体路径：/volume1/media',
    '转码用核显硬解，4K 尽量直连播放。',
  ]),
  entry(UNCATEGORIZED, 'Eagle 素材库', NONE, NONE, NONE, [
    '本地素材库，不需要账号。',
    '（库文件在 NAS 的 design 共享文件夹里）',
  ]),
  entry(UNCATEGORIZED, '微信公众平台', 'demo-cloud', 'Fake!Wx-26', 'mp.weixin.qq.com', [
    '管理员扫码登录。',
    '上月图文打开率约 4.2%。',
  ]),
].map((e) => Object.freeze(e)));

/**
 * Colour and place of every demo category: a category without a stored colour
 * would fall back to its hashed automatic colour, which can coincide with a
 * chosen one.
 */
export const DEMO_CAT_COLORS: readonly (readonly [string, DotColor])[] = [
  ['服务器', DOT_COLORS[7]],
  ['数据库', DOT_COLORS[8]],
  ['办公', DOT_COLORS[4]],
  [UNCATEGORIZED, DOT_COLORS[2]],
  ['云服务', DOT_COLORS[6]],
];

/** The in-memory session over the demo data, for a page without a vault file. */
export function demoSession(): MemorySession {
  return new MemorySession(undefined, DEMO_ENTRIES, DEMO_GROUPS);
}
