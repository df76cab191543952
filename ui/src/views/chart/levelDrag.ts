// Lines on the chart that the trader drags to a new price (a position's stop
// loss and take profit, a pending order's price); the change is sent when the
// line is let go.
import type { IChartApi, IPriceLine, ISeriesApi, SeriesType } from 'lightweight-charts';

export type Level = { line: IPriceLine; price: number }
  & ({ kind: 'sl' | 'tp'; positionId: string } | { kind: 'order'; orderId: string; title: string });

// The level whose line is within `tolerance` pixels of `y`, nearest first.
export function nearestLevel<T extends { price: number }>(y: number, levels: T[], toY: (price: number) => number | null,
  tolerance = 6): T | undefined {
  let best: T | undefined;
  let bestDistance = tolerance + 1;
  for (const l of levels) {
    const at = toY(l.price);
    if (at === null) continue;
    const d = Math.abs(at - y);
    if (d <= tolerance && d < bestDistance) {
      best = l;
      bestDistance = d;
    }
  }
  return best;
}

export function attachLevelDrag(host: HTMLElement, chart: IChartApi, series: ISeriesApi<SeriesType>, levels: () => Level[],
  drop: (level: Level, price: number) => void): () => void {
  let dragging: { level: Level; price: number } | undefined;
  const yOf = (e: PointerEvent) => e.clientY - host.getBoundingClientRect().top;
  const down = (e: PointerEvent) => {
    const level = nearestLevel(yOf(e), levels(), (p) => series.priceToCoordinate(p));
    if (!level) return;
    dragging = { level, price: level.price };
    chart.applyOptions({ handleScroll: false, handleScale: false });
    host.setPointerCapture?.(e.pointerId);
    e.preventDefault();
    e.stopPropagation();
  };
  const move = (e: PointerEvent) => {
    if (!dragging) {
      host.style.cursor = nearestLevel(yOf(e), levels(), (p) => series.priceToCoordinate(p)) ? 'ns-resize' : '';
      return;
    }
    const price = series.coordinateToPrice(yOf(e));
    if (price === null || !(price > 0)) return;
    dragging.price = price;
    dragging.level.line.applyOptions({ price });
  };
  const up = () => {
    if (!dragging) return;
    const { level, price } = dragging;
    dragging = undefined;
    chart.applyOptions({ handleScroll: true, handleScale: true });
    if (price !== level.price) drop(level, price);
  };
  host.addEventListener('pointerdown', down, true);
  host.addEventListener('pointermove', move);
  host.addEventListener('pointerup', up);
  return () => {
    host.removeEventListener('pointerdown', down, true);
    host.removeEventListener('pointermove', move);
    host.removeEventListener('pointerup', up);
  };
}
