// node bench/kdbx/run.mjs — bundled and run like the KDF benchmark.
process.argv[2] = new URL('./bench.ts', import.meta.url).pathname;
await import('../kdf/run.mjs');
