// The back-test's loading progress and the run a back-test event belongs to;
// the frames themselves are read by the stream reader in stream.ts.

export function readProgress(payload: unknown): { id: string; progress: number; message: string } {
  const p = (payload ?? {}) as { backtest_id?: unknown; progress?: unknown; message?: unknown };
  const n = Number(p.progress);
  return { id: String(p.backtest_id ?? ''), progress: Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0, message: String(p.message ?? '') };
}

export const runIdOf = (payload: unknown): string => String((payload as { backtest_id?: unknown })?.backtest_id ?? '');
