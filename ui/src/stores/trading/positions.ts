// Open positions from `positions_binary_batch`: new records carry the id,
// changes only its hash.
import { signal } from '@preact/signals';
import { decodePositionsBatch, djb2, type Position } from '../market/decode';
import { formatVolume } from '../../format';

export class PositionStore {
  readonly positions = signal<Position[]>([]);
  private byId = new Map<string, Position>();
  private idByHash = new Map<number, string>();

  apply(payload: unknown): void {
    for (const op of decodePositionsBatch(payload)) {
      if (op.kind === 'new') {
        this.byId.set(op.position.id, op.position);
        this.idByHash.set(djb2(op.position.id), op.position.id);
      } else if (op.kind === 'removed') {
        this.byId.delete(op.id);
        this.idByHash.delete(djb2(op.id));
      } else {
        const id = this.idByHash.get(op.change.hash);
        const p = id === undefined ? undefined : this.byId.get(id);
        // A change for a position the page never saw opened cannot be shown.
        if (!p || id === undefined) continue;
        this.byId.set(id, { ...p, ...op.change });
      }
    }
    this.positions.value = [...this.byId.values()];
  }

  clear(): void {
    this.byId.clear();
    this.idByHash.clear();
    this.positions.value = [];
  }
}

// The positions the broker no longer lists when the link came back (or a
// fresh list arrived): closed while the page was not told, said in words.
export function vanishedText(payload: unknown): string | undefined {
  if (!Array.isArray(payload) || payload.length === 0) return undefined;
  const named = payload.map((p: Record<string, unknown>) =>
    `${p.side === 1 ? 'Sell' : 'Buy'} ${formatVolume(Number(p.volume))} ${String(p.symbol ?? '')} (position ${String(p.position_id ?? '')})`);
  const one = named.length === 1;
  return `${named.join(', ')} ${one ? 'is' : 'are'} no longer open at the broker: ${one ? 'it' : 'they'} closed while `
    + 'the connection was down. History shows the close once the broker reports it.';
}
