// Named instants for finding where an unlock's time goes, on the collector
// the benches put on `globalThis.__kestrelaneMark` (one global lookup when
// none is there). The engine marks into the same one (src/engine/marks.ts).
export const mark = (name: string): void => (globalThis as { __kestrelaneMark?: (name: string) => void }).__kestrelaneMark?.(name);
