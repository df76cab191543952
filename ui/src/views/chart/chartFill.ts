// The shaded area between two plots of an indicator (a band), drawn as a
// series of the chart library's own so it pans and scales with the rest.
import type {
  CustomData, CustomSeriesOptions, CustomSeriesPricePlotValues, CustomSeriesWhitespaceData, ICustomSeriesPaneRenderer,
  ICustomSeriesPaneView, PaneRendererCustomData, PriceToCoordinateConverter, Time, UTCTimestamp,
} from 'lightweight-charts';
import { customSeriesDefaultOptions } from 'lightweight-charts';

export interface FillPoint { time: UTCTimestamp; a?: number; b?: number }
interface FillData extends CustomData<Time> { a: number; b: number }
interface FillOptions extends CustomSeriesOptions { opacity: number }

class FillRenderer implements ICustomSeriesPaneRenderer {
  data?: PaneRendererCustomData<Time, FillData>;
  options?: FillOptions;

  draw(target: Parameters<ICustomSeriesPaneRenderer['draw']>[0], toY: PriceToCoordinateConverter): void {
    const data = this.data;
    const options = this.options;
    if (!data || !options || !data.visibleRange) return;
    target.useBitmapCoordinateSpace(({ context, horizontalPixelRatio: h, verticalPixelRatio: v }) => {
      const { from, to } = data.visibleRange!;
      context.fillStyle = options.color;
      context.globalAlpha = options.opacity;
      let open = false;
      let run: { x: number; b: number }[] = [];
      const close = () => {
        for (let i = run.length - 1; i >= 0; i--) context.lineTo(run[i].x, run[i].b);
        context.closePath();
        context.fill();
        open = false;
        run = [];
      };
      for (let i = Math.max(0, from - 1); i < Math.min(data.bars.length, to + 1); i++) {
        const bar = data.bars[i];
        const d = bar.originalData as Partial<FillData>;
        if (d.a === undefined || d.b === undefined) {
          if (open) close();
          continue;
        }
        const ya = toY(d.a);
        const yb = toY(d.b);
        if (ya === null || yb === null) continue;
        const x = bar.x * h;
        if (!open) {
          context.beginPath();
          context.moveTo(x, ya * v);
          open = true;
        } else context.lineTo(x, ya * v);
        run.push({ x, b: yb * v });
      }
      if (open) close();
      context.globalAlpha = 1;
    });
  }
}

export class FillSeries implements ICustomSeriesPaneView<Time, FillData, FillOptions> {
  private r = new FillRenderer();

  renderer(): ICustomSeriesPaneRenderer {
    return this.r;
  }

  update(data: PaneRendererCustomData<Time, FillData>, options: FillOptions): void {
    this.r.data = data;
    this.r.options = options;
  }

  priceValueBuilder(d: FillData): CustomSeriesPricePlotValues {
    return [d.a, d.b, d.b];
  }

  isWhitespace(d: FillData | CustomSeriesWhitespaceData<Time>): d is CustomSeriesWhitespaceData<Time> {
    const f = d as Partial<FillData>;
    return f.a === undefined || f.b === undefined;
  }

  defaultOptions(): FillOptions {
    return { ...customSeriesDefaultOptions, color: '#4fc1ff', opacity: 0.15 };
  }
}
