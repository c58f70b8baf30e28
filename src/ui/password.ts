// One password policy for the create form, the entry editor and the master
// password change: the generator, the strength level and the weak-password
// hint. Nothing here touches the document.

/**
 * 69 characters: no l, 1, I, 0, O (easily confused) and no quotes or
 * backslash, so a generated password pastes into a shell or a config file
 * without quoting.
 */
export const PW_ALPHABET =
  'abcdefghijkmnopqrstuvwxyz' + 'ABCDEFGHJKLMNPQRSTUVWXYZ' + '23456789' + '!@#$%^&*-_=+';

export const COMMON_WORDS: readonly string[] = [
  'password', '123456', 'qwerty', 'admin', 'letmein', 'iloveyou', 'welcome', 'abc123',
];

/** The platform's limit for one getRandomValues call: 65,536 bytes. */
const WORDS_PER_CALL = 16384;
const MAX_LENGTH = 100_000;

// 2^32 is not a multiple of the alphabet's size: a word at or above the
// largest multiple would favour the first characters, so it is drawn again.
const LIMIT = Math.floor(0x1_0000_0000 / PW_ALPHABET.length) * PW_ALPHABET.length;

export type RandomSource = (words: Uint32Array) => Uint32Array;

const platformRandom: RandomSource = (words) => crypto.getRandomValues(words);

/** A password of `length` characters drawn uniformly from `PW_ALPHABET`. */
export function randomPassword(length = 20, random: RandomSource = platformRandom): string {
  if (!Number.isInteger(length) || length < 0 || length > MAX_LENGTH) {
    throw new RangeError(`密码长度应是 0 到 ${MAX_LENGTH} 之间的整数，收到 ${String(length)}`);
  }
  let out = '';
  while (out.length < length) {
    const words = random(new Uint32Array(Math.min(WORDS_PER_CALL, length - out.length)));
    for (const w of words) {
      if (w < LIMIT) out += PW_ALPHABET[w % PW_ALPHABET.length];
    }
  }
  return out;
}

export interface PasswordScore {
  level: 0 | 1 | 2 | 3;
  /** A style-sheet colour reference for the strength bar. */
  color: string;
}

/** A hint only: the bars draw level ÷ 3 of their width; nothing is refused for it. */
export function passwordScore(password: string): PasswordScore {
  const pw = String(password ?? '');
  if (pw === '') return { level: 0, color: 'transparent' };
  const kinds = [/[a-z]/, /[A-Z]/, /[0-9]/, /[^a-zA-Z0-9]/].filter((re) => re.test(pw)).length;
  const raw = pw.length + 4 * kinds;
  if (raw < 16) return { level: 1, color: 'var(--danger)' };
  if (raw < 26) return { level: 2, color: 'var(--warn)' };
  return { level: 3, color: 'var(--ok)' };
}

/** What is weak about a password, or null. It warns and never blocks. */
export function weaknessOf(password: string): string | null {
  const pw = String(password ?? '');
  if (pw.length < 12) return `只有 ${pw.length} 位，至少 12 位`;
  const lower = pw.toLowerCase();
  const word = COMMON_WORDS.find((w) => lower.includes(w));
  if (word !== undefined) return `包含常见词“${word}”，容易被猜到`;
  const chars = [...pw];
  if (chars.length >= 2 && chars.every((c) => c === chars[0])) return '全部是同一个字符';
  return null;
}
