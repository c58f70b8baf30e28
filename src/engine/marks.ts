// Named instants for finding where an open's time goes: a mark calls
// `globalThis.__kestrelaneMark` when something has put a function there (the
// benches do, through the inspector) and is one global lookup otherwise.
// The engine is a script of its own, so the page marks the same way
// (src/marks.ts) and both reach the one collector.
export const mark = (name: string): void => (globalThis as { __kestrelaneMark?: (name: string) => void }).__kestrelaneMark?.(name);
