// The peers the benches time beside the program.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

// Debian's python3 (python3-pykeepass), not whichever python3 comes first on the path.
export const PYTHON = '/usr/bin/python3';

const PYKEEPASS_SAVE = `
import sys, time
from pykeepass import PyKeePass
kp = PyKeePass(sys.argv[1], password=sys.argv[2])
ts = []
for _ in range(int(sys.argv[4])):
    t = time.perf_counter()
    kp.save(sys.argv[3])
    ts.append((time.perf_counter() - t) * 1000)
ts.sort()
print(ts[len(ts) // 2])`;

/**
 * pykeepass's own save of `file` (to a file of its own beside none of the
 * program's), the open excluded: the median of `runs` saves in one process,
 * in ms; undefined when pykeepass is missing or fails.
 */
export function pykeepassSaveMs(file, password, runs) {
  const dir = mkdtempSync(path.join(tmpdir(), 'kestrelane-pykeepass-'));
  try {
    const out = execFileSync(PYTHON, ['-c', PYKEEPASS_SAVE, file, password, path.join(dir, 'py.kdbx'), String(runs)], {
      maxBuffer: 1 << 20,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const ms = Number(out.toString().trim());
    return Number.isFinite(ms) ? ms : undefined;
  } catch {
    return undefined;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
