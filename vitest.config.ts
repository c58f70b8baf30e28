import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['src/**/*.test.ts', 'tests/unit/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    // Hooks that make peer fixtures (keepassxc-cli, pykeepass) pay a key
    // derivation per call: a busy machine must not fail them before the tests.
    hookTimeout: 60_000,
  },
});
