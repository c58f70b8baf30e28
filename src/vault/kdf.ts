// The Argon2id presets. Their parameters go into every vault's header, so a
// file carries its own; changing the preset of an open vault rewrites it.

export type PresetName = '流畅' | '均衡' | '安全';

export const PRESET_NAMES: readonly PresetName[] = ['流畅', '均衡', '安全'];
export const DEFAULT_PRESET: PresetName = '均衡';

export interface KdfPreset {
  memoryMiB: number;
  iterations: number;
  parallelism: number;
  /** Argon2 version number. */
  version: number;
  saltBytes: number;
  /** Median unlock time measured in the system webview; only for the hint text. */
  measuredInWebviewMs: number;
}

// Measured in the webview rather than taken from library defaults: memory is
// what was raised, iterations stay at 3 so the presets differ predictably.
export const KDF_PRESETS: Readonly<Record<PresetName, Readonly<KdfPreset>>> = {
  流畅: { memoryMiB: 128, iterations: 3, parallelism: 4, version: 0x13, saltBytes: 32, measuredInWebviewMs: 351 },
  均衡: { memoryMiB: 256, iterations: 3, parallelism: 4, version: 0x13, saltBytes: 32, measuredInWebviewMs: 859 },
  安全: { memoryMiB: 512, iterations: 3, parallelism: 4, version: 0x13, saltBytes: 32, measuredInWebviewMs: 1591 },
};

/** What the KDBX 4 header carries. */
export interface KdfParams {
  memoryBytes: number;
  iterations: number;
  parallelism: number;
  version: number;
  saltBytes: number;
}

export function presetToKdfParams(preset: KdfPreset): KdfParams {
  return {
    memoryBytes: preset.memoryMiB * 1048576,
    iterations: preset.iterations,
    parallelism: preset.parallelism,
    version: preset.version,
    saltBytes: preset.saltBytes,
  };
}

/**
 * The preset a header's memory belongs to. Only memory decides: another
 * client's file with 256 MiB and 10 iterations still reads as "均衡".
 */
export function presetForMemory(memoryBytes: number): PresetName | null {
  const mib = memoryBytes / 1048576;
  for (const name of PRESET_NAMES) {
    if (KDF_PRESETS[name].memoryMiB === mib) return name;
  }
  return null;
}
