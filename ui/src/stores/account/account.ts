// The account's figures as the terminal shows them: from the batches' account
// record when there is one, else from the last account update.
import type { AccountRecord } from '../market/decode';

export interface AccountFigures {
  balance?: number;
  equity?: number;
  margin?: number;
  freeMargin?: number;
  // Equity over margin in percent; none while no margin is held.
  marginLevel?: number;
}

const finite = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

export function accountFigures(record: AccountRecord | undefined, info: Record<string, unknown> | null): AccountFigures {
  let f: AccountFigures;
  if (record) {
    f = { balance: finite(record.balance), equity: finite(record.equity), margin: finite(record.marginUsed),
      freeMargin: finite(record.freeMargin) };
  } else if (info) {
    const balances = Array.isArray(info.balances) ? (info.balances as Record<string, unknown>[]) : [];
    const equity = finite(info.equity);
    f = { balance: balances.length ? finite(balances[0].total) : equity, equity, margin: finite(info.margin_used),
      freeMargin: finite(info.free_margin) };
  } else {
    return {};
  }
  if (f.equity !== undefined && f.margin !== undefined && f.margin > 0) f.marginLevel = (f.equity / f.margin) * 100;
  return f;
}

// The account's currency and leverage, where its last update names them.
export function accountTerms(info: Record<string, unknown> | null): { currency?: string; leverage?: string } {
  return { currency: info?.base_currency ? String(info.base_currency) : undefined,
    leverage: info?.max_leverage ? String(info.max_leverage) : undefined };
}
