// The indicators drawn on the chart: a line, histogram or dots per plot, the
// bands between plots, the levels, in the price pane or one of their own; a
// full result makes the plots anew, a tail moves their last points.
import {
  HistogramSeries, LineSeries, type IChartApi, type IPriceLine, type ISeriesApi, type PriceFormatBuiltIn, type SeriesType,
} from 'lightweight-charts';
import { firstAtOrAfter, type Bar } from '../../stores/charts/chart';
import type { BarWindow } from '../../stores/charts/chartWindow';
import { pointsOf, type IndicatorData, type Point } from '../../stores/charts/indicators';
import { FillSeries, type FillPoint } from './chartFill';
import { plotted } from './chartState';
import { fillPoints, scaleDigits, scaleFormat, styleOf } from './plots';

// `points`: the points handed to each plot, one per candle (warm-up bars as gaps).
// `digits`: the decimals of a scale of its own (none in the price pane).
// `version`: counts the draws that handed the plots whole (a tail leaves it).
export interface Drawn { plots: ISeriesApi<SeriesType>[]; fills: ISeriesApi<'Custom'>[]; levels: IPriceLine[]; data: IndicatorData; points: number;
  version: number; digits?: number }

// `bars`: every bar of the chart; `win`: the window of them the library
// holds; `priceFormat`: prices at the symbol's digits; `changed`: after
// every draw and removal, `whole` unless only a tail's last points changed.
export function plotIndicators(chart: IChartApi, view: { bars: () => Bar[]; win: BarWindow }, priceFormat: () => PriceFormatBuiltIn,
  changed: (whole: boolean) => void) {
  const { win } = view;
  const drawn = new Map<string, Drawn>();
  const paneOf = (d: Drawn | undefined) => (d?.plots[0] ? d.plots[0].getPane().paneIndex() : -1);
  const clear = (d: Drawn) => {
    for (const s of [...d.plots, ...d.fills]) chart.removeSeries(s);
  };
  // An indicator's points for the bars the library holds (or some of them).
  const plotData = (d: IndicatorData, i: number, list = win.held()): Point[] | FillPoint[] => pointsOf(d, i, list);
  const fillData = (d: IndicatorData, a: number, b: number, list = win.held()): FillPoint[] => fillPoints(d, a, b, list);
  // A full result builds the plots anew; a tail updates the last points.
  const drawIndicator = (data: IndicatorData, from?: number) => {
    const bars = view.bars();
    const old = drawn.get(data.id);
    const same = old && styleOf(old.data) === styleOf(data);
    if (old && same && from !== undefined) {
      // Only the bars of the tail the library holds: none while the
      // window lies before it.
      const at = Math.max(win.from, firstAtOrAfter(bars, from / 1000));
      old.data = data;
      if (win.to - at <= 5) {
        const tail = bars.slice(at, win.to);
        if (tail.length) {
          for (let i = 0; i < old.plots.length; i++)
            for (const p of pointsOf(data, i, tail)) old.plots[i].update(p as never, true);
          data.fills.forEach((f, i) => {
            for (const p of fillData(data, f.a, f.b, tail)) old.fills[i].update(p as never, true);
          });
        }
        old.points = bars.length;
        count();
        changed(false);
        return;
      }
    }
    if (old && same) {
      old.data = data;
      // A scale of its own follows the values' span.
      if (data.ownPane && typeof data.scale !== 'object') {
        const digits = scaleDigits(data.series);
        if (digits !== old.digits) {
          old.digits = digits;
          for (const p of old.plots) p.applyOptions({ priceFormat: scaleFormat(digits) });
        }
      }
      const list = win.held();
      data.series.forEach((_, i) => old.plots[i].setData(plotData(data, i, list) as never));
      data.fills.forEach((f, i) => old.fills[i].setData(fillData(data, f.a, f.b, list) as never));
      old.points = bars.length;
      old.version++;
      count();
      changed(true);
      return;
    }
    // New plots go into the pane the old ones are in (removing them first
    // would drop the pane and move the ones below).
    const pane = data.ownPane ? (old ? paneOf(old) : chart.panes().length) : 0;
    const d: Drawn = { plots: [], fills: [], levels: [], data, points: bars.length, version: (old?.version ?? 0) + 1 };
    const scale = data.scale;
    const autoscale = scale ? (original: () => { priceRange: { minValue: number; maxValue: number } } | null) => {
      if (typeof scale === 'object') return { priceRange: { minValue: scale.min, maxValue: scale.max } };
      const r = original();
      return r ? { ...r, priceRange: { minValue: Math.min(0, r.priceRange.minValue), maxValue: Math.max(0, r.priceRange.maxValue) } } : r;
    } : undefined;
    // In the price pane the symbol's digits; a pane of its own keeps two
    // decimals on a fixed scale (0-100 and the like) and has the digits its
    // values need on any other (an ATR, a MACD of a few points).
    const digits = pane === 0 ? undefined : typeof data.scale === 'object' ? 2 : scaleDigits(data.series);
    d.digits = digits;
    const format = digits === undefined ? priceFormat() : scaleFormat(digits);
    data.fills.forEach((f) => {
      const s = chart.addCustomSeries(new FillSeries(), { color: f.color, priceLineVisible: false, lastValueVisible: false }, pane);
      s.setData(fillData(data, f.a, f.b) as never);
      d.fills.push(s as ISeriesApi<'Custom'>);
    });
    data.series.forEach((_, i) => {
      const common = { color: data.colors[i], title: '', priceLineVisible: false, lastValueVisible: true, priceFormat: format,
        ...(autoscale ? { autoscaleInfoProvider: autoscale } : {}) };
      const kind = data.kinds[i];
      const s = kind === 'histogram'
        ? chart.addSeries(HistogramSeries, common, pane)
        : chart.addSeries(LineSeries, { ...common, lineWidth: data.widths[i] as 1 | 2 | 3 | 4,
          ...(kind === 'dots' ? { lineVisible: false, pointMarkersVisible: true, pointMarkersRadius: 2 } : {}) }, pane);
      s.setData(plotData(data, i) as never);
      d.plots.push(s as ISeriesApi<SeriesType>);
    });
    // A fixed scale fills its pane: no room left above it for ticks past
    // its top (an RSI of "120").
    if (pane !== 0 && typeof scale === 'object' && d.plots[0]) d.plots[0].priceScale().applyOptions({ scaleMargins: { top: 0.08, bottom: 0.08 } });
    if (d.plots[0]) for (const level of data.levels) d.levels.push(d.plots[0].createPriceLine({ price: level.price, color: level.color,
      lineStyle: 2, lineWidth: 1, axisLabelVisible: true, title: '' }));
    if (old) clear(old);
    drawn.set(data.id, d);
    // About a quarter of the chart's height: room for the scale's labels and
    // its levels' apart.
    if (data.ownPane && chart.panes()[pane]) chart.panes()[pane].setStretchFactor(0.7);
    count();
    changed(true);
  };
  const removeIndicator = (id: string) => {
    const d = drawn.get(id);
    if (!d) return;
    clear(d);
    drawn.delete(id);
    count();
    changed(true);
  };
  // The points of every indicator's first plot, for its label.
  const count = () => {
    const next = new Map<string, number>();
    for (const [id, d] of drawn) next.set(id, d.plots.length ? d.points : 0);
    const prev = plotted.value;
    if (next.size !== prev.size || [...next].some(([k, v]) => prev.get(k) !== v)) plotted.value = next;
  };
  return { drawn, draw: drawIndicator, remove: removeIndicator };
}
