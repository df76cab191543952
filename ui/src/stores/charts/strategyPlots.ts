// What running strategies plot (their `strategy_update` events): the series
// of the chart's symbol and timeframe, drawn as indicator plots are, each
// strategy's as long as it runs.
import { applyResult, type IndicatorData } from './indicators';

export interface PlotView {
  draw(data: IndicatorData, from?: number): void;
  remove(id: string): void;
}

export class StrategyPlots {
  private data = new Map<string, IndicatorData>();
  private symbol = '';
  private timeframe = '';

  constructor(private view: PlotView) {}

  private drop(keep: (id: string) => boolean): void {
    for (const id of [...this.data.keys()]) {
      if (keep(id)) continue;
      this.data.delete(id);
      this.view.remove(id);
    }
  }

  // The chart now shows `symbol` at `timeframe`: another series' plots go.
  show(symbol: string, timeframe: string): void {
    if (symbol === this.symbol && timeframe === this.timeframe) return;
    this.drop(() => false);
    this.symbol = symbol;
    this.timeframe = timeframe;
  }

  // Only the plots of strategies in `running` stay.
  keep(running: Set<string>): void {
    this.drop((id) => running.has(id.slice('strategy:'.length, id.lastIndexOf(':'))));
  }

  onUpdate(payload: unknown): void {
    const d = payload as { instanceId?: unknown; strategyName?: unknown; indicators?: unknown } | null;
    if (!d || !Array.isArray(d.indicators)) return;
    const instance = String(d.instanceId ?? '');
    d.indicators.forEach((raw, k) => {
      const r = (raw ?? {}) as Record<string, unknown>;
      if (r.symbol !== this.symbol || r.timeframe !== this.timeframe || !Array.isArray(r.series)) return;
      const id = `strategy:${instance}:${k}`;
      const next = { ...applyResult(this.data.get(id), r), id };
      this.data.set(id, next);
      this.view.draw(next);
    });
  }
}
