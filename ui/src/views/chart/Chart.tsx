// The chart: candles of the selected symbol and timeframe through the chart
// loader, the forming candle following that symbol's quotes, the trader's
// indicators drawn from their results, a read-out under the cursor.
import { useEffect, useRef } from 'preact/hooks';
import { createPortal } from 'preact/compat';
import { effect, signal, untracked, useSignal } from '@preact/signals';
import {
  CandlestickSeries, createChart, MismatchDirection, type IChartApi, type IPriceLine, type ISeriesApi, type MouseEventParams, type Time,
  type UTCTimestamp,
} from 'lightweight-charts';
import { chartsCleared, followChart } from '../../stores/charts/feed';
import { market } from '../../stores/market/feed';
import { answersSoFar, nextAnswer, orders, positions, type AnswerTarget } from '../../stores/trading/feed';
import { link } from '../../stores/connection/link';
import type { Bar, Change } from '../../stores/charts/chart';
import { ChartLoader } from '../../stores/charts/charts';
import { ChartIndicators, valuesAt } from '../../stores/charts/indicators';
import { StrategyPlots } from '../../stores/charts/strategyPlots';
import { instances } from '../../stores/strategies/strategies';
import { selectedSymbol, selectedTimeframe, workTab } from '../../stores/layout/selection';
import { modifyParams, sendOrder, type PendingOrder } from '../../stores/trading/orders';
import { formatBarTime, formatTickMark, safeLocale } from '../../format';
import { followSize } from '../common/sized';
import { attachLevelDrag, type Level } from './levelDrag';
import { activeIndicators, call, chartStatus, current, editing, indicatorNote, readout, timeframes, traced } from './chartState';
import { readoutAt } from './readout';
import { plotIndicators } from './indicatorPlots';
import { indicatorDraws } from './indicatorDraws';
import { drawnLines } from './drawnLines';
import { CandleDrawing, type CandleLibrary } from './candleDrawing';
import { orderDrop, orderLines } from './orderLines';
import { limitChoices, type LimitChoice } from './chartMenu';
import { draftOrder } from '../../stores/trading/draft';
import { toast } from '../../stores/notices/notify';
import { closeOnEscape, moveInMenu } from '../common/keys';
import { Chip, Read } from './Legend';
import { IndicatorPicker, Settings } from './IndicatorSettings';

export function Chart() {
  const host = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLElement>(null);
  // The view leaves the newest bar out; `newest` brings it back.
  const behind = useSignal(false);
  const newest = useRef<() => void>(() => {});
  // The right-click menu: limit orders at the price under the cursor.
  const menu = useSignal<{ x: number; y: number; symbol: string; choices: LimitChoice[] } | null>(null);
  const priceAt = useRef<(y: number) => number | null>(() => null);
  useEffect(() => {
    const chart: IChartApi = createChart(host.current!, {
      layout: { background: { color: '#1e1e1e' }, textColor: '#d4d4d4', attributionLogo: false, panes: { separatorColor: '#3c3c3c' } },
      localization: { locale: safeLocale(), timeFormatter: (t: Time) => formatBarTime(Number(t)) },
      grid: { vertLines: { color: '#2a2a2a' }, horzLines: { color: '#2a2a2a' } },
      timeScale: { timeVisible: true, secondsVisible: false, tickMarkFormatter: (t: Time, kind: number) => formatTickMark(Number(t), kind) },
    });
    const candles: ISeriesApi<'Candlestick'> = chart.addSeries(CandlestickSeries, {
      upColor: '#26a69a', downColor: '#ef5350', borderVisible: false, wickUpColor: '#26a69a', wickDownColor: '#ef5350',
      // The library's own label is the newest bar it holds, an older one
      // while the trader looks back: the live price has a line of its own.
      lastValueVisible: false, priceLineVisible: false });
    let live: IPriceLine | undefined;
    const showLive = (last: Bar | undefined) => {
      if (!last) {
        if (live) candles.removePriceLine(live);
        live = undefined;
        return;
      }
      const color = last.close >= last.open ? '#26a69a' : '#ef5350';
      if (!live) live = candles.createPriceLine({ price: last.close, color, lineWidth: 1, lineStyle: 2, axisLabelVisible: true, title: '' });
      else if (live.options().price !== last.close || live.options().color !== color) live.applyOptions({ price: last.close, color });
    };
    const stops: (() => void)[] = [followSize(chart, host.current!)];
    // The chart is out of sight: see `pageShown` below.
    let hidden = false;
    let digits = -1;
    // Prices over the candles at the symbol's digits (five until they are known).
    const priceFormat = () => {
      const d = digits < 0 ? 5 : digits;
      return { type: 'price' as const, precision: d, minMove: 10 ** -d };
    };
    // The candles through the window of them the library holds.
    const scale = chart.timeScale();
    const library: CandleLibrary = {
      setData: (list) => candles.setData(list),
      update: (bar) => candles.update(bar),
      range: () => scale.getVisibleLogicalRange(),
      setRange: (r) => scale.setVisibleLogicalRange(r),
      scrollToNewest: () => scale.scrollToPosition(0, false),
    };
    const drawing = new CandleDrawing(library, {
      series: () => loader.series,
      frame: (run) => requestAnimationFrame(run),
      cancelFrame: (id) => cancelAnimationFrame(id),
      handed: (list, at) => {
        traced('chart-draw', at, { bars: list.length });
        draws.handed();
      },
      added: (bar) => draws.added(bar),
      drawn: (whole) => {
        if (whole || !hovering) showReadout();
        behind.value = drawing.behind();
        mark();
      },
    });
    newest.current = () => drawing.toNewest();
    priceAt.current = (y) => candles.coordinateToPrice(y);
    const win = drawing.win;
    stops.push(() => drawing.dispose());

    // What the chart shows, readable by tests and tools.
    // Only values that changed are written: every attribute written is a
    // style check of the panel, and this runs for every quote and pan.
    const shown: Record<string, string> = {};
    const put = (el: HTMLElement, key: string, value: string) => {
      if (shown[key] === value) return;
      shown[key] = value;
      el.dataset[key] = value;
    };
    // Each indicator's line at the newest bars: a tail re-reads its last points only.
    const drawnLine = drawnLines(100, 6);
    const mark = () => {
      const el = panel.current;
      const s = loader.series;
      // Out of sight the library holds what it held: marked once shown.
      if (!el || hidden) return;
      const bars = drawing.bars;
      const last = bars[bars.length - 1];
      showLive(last);
      put(el, 'livePrice', live ? String(live.options().price) : '');
      put(el, 'symbol', s?.symbol ?? '');
      put(el, 'timeframe', s?.timeframe ?? '');
      put(el, 'candles', String(bars.length));
      put(el, 'minutes', String(s?.m1.length ?? 0));
      put(el, 'lastTime', last ? String(last.time * 1000) : '');
      put(el, 'lastClose', last ? String(last.close) : '');
      put(el, 'firstTime', bars[0] ? String(bars[0].time * 1000) : '');
      put(el, 'historyComplete', loader.complete ? '1' : '');
      let lines = 0;
      for (const d of drawn.values()) lines += d.plots.length;
      put(el, 'indicatorLines', String(lines));
      put(el, 'digits', String(digits));
      // The price range of the candles held (what the price scale spans at most).
      put(el, 'low', bars.length ? String(drawing.low) : '');
      put(el, 'high', bars.length ? String(drawing.high) : '');
      // The newest bar the library itself holds, and its distance from the
      // one before it: what the chart draws at its right end.
      // Two bars asked for, not the library's whole list (a copy of every
      // bar it holds on each drawn frame).
      const tail = candles.dataByIndex(Number.MAX_SAFE_INTEGER, MismatchDirection.NearestLeft) as Bar | null;
      const at = tail ? chart.timeScale().timeToIndex(tail.time as UTCTimestamp, false) : null;
      const before = at !== null && at > 0 ? (candles.dataByIndex(at - 1, MismatchDirection.NearestLeft) as Bar | null) : null;
      put(el, 'drawnTime', tail ? String(tail.time * 1000) : '');
      put(el, 'drawnClose', tail ? String(tail.close) : '');
      put(el, 'drawnStep', tail && before ? String((tail.time - before.time) * 1000) : '');
      put(el, 'indicatorDrawn', drawnLine(drawn, at));
    };

    // ---- indicators ----
    // An indicator drawn whole (added, or its history changed) is read out
    // at once where the read-out stands: under a resting cursor too. A
    // tail's newest values come with the next candle drawn.
    const plots = plotIndicators(chart, { bars: () => drawing.bars, win }, priceFormat, (whole) => {
      mark();
      if (whole) showReadout(hovering ? hoverTime : undefined);
    });
    const { drawn } = plots;
    let drawFrame = 0;
    const draws = indicatorDraws(plots, (run) => void (drawFrame = requestAnimationFrame(run)), () => hidden);
    stops.push(() => cancelAnimationFrame(drawFrame));
    const indicators = new ChartIndicators({ invoke: call }, draws, activeIndicators);
    current.indicators = indicators;
    const strategyPlots = new StrategyPlots(draws);
    stops.push(effect(() => strategyPlots.keep(new Set(instances.value.filter((i) => i.state === 'running').map((i) => i.id)))));
    stops.push(() => {
      indicators.detach();
      current.indicators = undefined;
    });

    // ---- candles ----
    // A button held down on the chart (a drag of the view or of its scale).
    const press = () => drawing.press();
    const release = () => drawing.release();
    const area = host.current!;
    area.addEventListener('pointerdown', press, true);
    window.addEventListener('pointerup', release, true);
    window.addEventListener('pointercancel', release, true);
    stops.push(() => {
      area.removeEventListener('pointerdown', press, true);
      window.removeEventListener('pointerup', release, true);
      window.removeEventListener('pointercancel', release, true);
    });
    const view = { show: (_s: unknown, change: Change) => drawing.show(change) };
    const loader = new ChartLoader({ invoke: call }, view, {
      provider: () => link.provider.value,
      historyUrl: () => link.historyUrl.value,
      now: () => market.marketTime.value || Date.now(),
    });
    stops.push(effect(() => void (chartStatus.value = loader.status.value)));
    stops.push(() => loader.close());

    // ---- read-out ----
    let hovering = false;
    let hoverTime: UTCTimestamp | undefined;
    const showReadout = (time?: number) => {
      readout.value = loader.series
        ? readoutAt(drawing.bars, time, priceFormat().precision, [...drawn].map(([id, d]) => [id, (ms: number) => valuesAt(d.data, ms)]))
        : undefined;
    };
    const onMove = (p: MouseEventParams<Time>) => {
      hovering = p.time !== undefined;
      hoverTime = p.time === undefined ? undefined : (p.time as UTCTimestamp);
      showReadout(hoverTime);
    };
    chart.subscribeCrosshairMove(onMove);
    stops.push(() => chart.unsubscribeCrosshairMove(onMove));

    // The chart events of this chart's symbol and timeframe, from the charts' feed.
    stops.push(followChart({
      loader, indicators, strategyPlots,
      paged: (candles, at) => traced('chart-page', at, { candles }),
      // A page on its way to the chart is marked with it, when drawn.
      historyStarted: () => {
        if (!drawing.redrawing) mark();
      },
    }));

    // Older candles as the view nears the oldest one held.
    // Panning itself is the library's: only nearing the oldest candle asks
    // for more, and only while no page is on its way.
    const nearOldest = () => {
      const v = drawing.shownView();
      return !!v && v.from < 20;
    };
    // After the frame that draws a page (its redraw was asked for first).
    const nextFrame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));
    // The window follows the view, moved in the next frame.
    scale.subscribeVisibleLogicalRangeChange((range) => {
      drawing.onRange(range);
      behind.value = drawing.behind();
      if (range && win.view(range).from < 20 && loader.canLoadOlder()) void loader.olderWhile(nearOldest, nextFrame).then(mark);
    });

    const open = async () => {
      const symbol = selectedSymbol.value;
      const timeframe = selectedTimeframe.value;
      if (!symbol) return;
      void indicators.attach(symbol, timeframe);
      strategyPlots.show(symbol, timeframe);
      await loader.open(symbol, timeframe);
      mark();
      // Older pages wait for the first: a view still at the oldest candle
      // once it is drawn (a short history) gets them now.
      await nextFrame();
      if (nearOldest() && loader.canLoadOlder()) void loader.olderWhile(nearOldest, nextFrame).then(mark);
    };
    // The back end dropped every loader: this chart's gets made again.
    let cleared = chartsCleared.peek();
    stops.push(chartsCleared.subscribe((n) => {
      if (n === cleared) return;
      cleared = n;
      loader.close();
      void open();
    }));
    stops.push(effect(() => {
      void selectedSymbol.value;
      void selectedTimeframe.value;
      if (link.status.value === 'connected') void open();
      else {
        loader.close();
        indicators.detach();
        drawing.clear();
        mark();
      }
    }));
    // The forming candle follows the quotes of the chart's symbol.
    stops.push(effect(() => {
      const symbol = selectedSymbol.value;
      if (!symbol) return;
      const q = market.quote(symbol).value;
      // Prices on the axis with the symbol's digits.
      if (q.digits !== digits) {
        digits = q.digits;
        candles.applyOptions({ priceFormat: priceFormat() });
        for (const d of drawn.values())
          if (d.digits === undefined) for (const p of d.plots) p.applyOptions({ priceFormat: priceFormat() });
        mark();
      }
      loader.onQuote(symbol, q.bid, q.time);
    }));
    // Out of sight (another tab open, the page hidden) the library is given
    // nothing; the loader goes on taking every candle and quote. Shown
    // again, it gets the series, the forming candle and the indicators as
    // they stand.
    const pageShown = signal(document.visibilityState !== 'hidden');
    const visibility = () => void (pageShown.value = document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', visibility);
    stops.push(() => document.removeEventListener('visibilitychange', visibility));
    stops.push(effect(() => {
      const shown = workTab.value === 'chart' && pageShown.value;
      if (shown === !hidden) return;
      hidden = !shown;
      if (hidden) {
        drawing.hide();
        return;
      }
      // What the drawing reads on its way is no cause to run this again.
      untracked(() => {
        drawing.reveal();
        draws.shown();
        mark();
      });
    }));
    // Open positions of the symbol as price lines; their stop-loss and
    // take-profit lines can be dragged to a new level.
    let lines: IPriceLine[] = [];
    let levels: Level[] = [];
    stops.push(effect(() => {
      for (const l of lines) candles.removePriceLine(l);
      lines = [];
      levels = [];
      for (const p of positions.positions.value) {
        if (p.symbol !== selectedSymbol.value) continue;
        lines.push(candles.createPriceLine({ price: p.entryPrice, color: p.side === 'long' ? '#26a69a' : '#ef5350',
          lineWidth: 1, title: `${p.side} ${p.volume}` }));
        const level = (kind: 'sl' | 'tp', price: number) => {
          const line = candles.createPriceLine({ price, color: kind === 'sl' ? '#ef5350' : '#26a69a', lineStyle: 2, lineWidth: 1,
            title: kind === 'sl' ? 'SL' : 'TP' });
          lines.push(line);
          levels.push({ line, kind, price, positionId: p.id });
        };
        if (p.stopLoss) level('sl', p.stopLoss);
        if (p.takeProfit) level('tp', p.takeProfit);
      }
    }));
    // Pending orders of the symbol as price lines; a line that moves its
    // order's price can be dragged to a new level.
    let pendingLines: IPriceLine[] = [];
    let orderLevels: Level[] = [];
    stops.push(effect(() => {
      for (const l of pendingLines) candles.removePriceLine(l);
      const list = [...orders.value.values()] as unknown as PendingOrder[];
      orderLevels = [];
      pendingLines = orderLines(list, selectedSymbol.value).map((o) => {
        const line = candles.createPriceLine({ price: o.price, color: o.color, lineStyle: 1, lineWidth: 1, axisLabelVisible: true, title: o.title });
        if (o.moves) orderLevels.push({ line, price: o.price, kind: 'order', orderId: o.id, title: o.title });
        return line;
      });
      const el = panel.current;
      if (el) el.dataset.orderLines = pendingLines.map((l) => `${l.options().title}@${l.options().price}`).join('|');
    }));
    // A level let go where it cannot be, or refused, goes back to where it was
    // (a line drawn again since then is left as drawn).
    const back = (l: Level) => {
      if (lines.includes(l.line) || pendingLines.includes(l.line)) l.line.applyOptions({ price: l.price });
    };
    const settle = async (l: Level, target: AnswerTarget, params: Record<string, unknown>) => {
      const after = answersSoFar();
      const r = await sendOrder(params);
      if (!r.ok) return back(l);
      if (r.answered) return;
      const a = await nextAnswer(target, after);
      if (!a.success) back(l);
    };
    stops.push(attachLevelDrag(host.current!, chart, candles, () => [...levels, ...orderLevels], (l, price) => {
      if (l.kind === 'order') {
        const o = (([...orders.value.values()] as unknown as PendingOrder[]).find((x) => String(x.order_id) === l.orderId));
        if (!o) return back(l);
        const q = market.quote(o.symbol).value;
        const moved = orderDrop(o, l, price, q);
        if (moved.error) {
          toast('error', `The order was not moved: ${moved.error}`);
          return back(l);
        }
        void settle(l, { orderId: l.orderId }, moved.params!);
        return;
      }
      const p = positions.positions.value.find((x) => x.id === l.positionId);
      if (!p) return back(l);
      const rounded = Number(price.toFixed(Math.max(0, Math.min(10, market.quote(p.symbol).value.digits))));
      void settle(l, { positionId: p.id }, modifyParams(p, l.kind === 'sl' ? rounded : p.stopLoss ?? 0, l.kind === 'tp' ? rounded : p.takeProfit ?? 0));
    }));
    return () => {
      for (const s of stops) s();
      chart.remove();
    };
  }, []);

  const connected = link.status.value === 'connected';
  const status = chartStatus.value;
  return (
    <section class="chart" data-view="chart" ref={panel}>
      <div class="row chart-toolbar">
        <strong data-field="chart-symbol">{selectedSymbol.value || 'No symbol'}</strong>
        <span class="timeframes">
          {timeframes.map((t) => (
            <button class={t === selectedTimeframe.value ? 'tf active' : 'tf'} data-timeframe={t} onClick={() => (selectedTimeframe.value = t)}>{t}</button>
          ))}
        </span>
        {connected && <IndicatorPicker />}
        {!connected && <span class="muted ellipsis">Connect to a broker to load candles.</span>}
        {connected && !selectedSymbol.value && <span class="muted ellipsis">Pick a symbol in the market watch.</span>}
      </div>
      <div class="chart-area">
        <div class="chart-host" ref={host} onContextMenu={(e) => {
          e.preventDefault();
          const symbol = selectedSymbol.value;
          if (!connected || !symbol || !host.current) return;
          const price = priceAt.current(e.clientY - host.current.getBoundingClientRect().top);
          const choices = limitChoices(price, market.quote(symbol).value);
          menu.value = choices.length ? { x: e.clientX, y: e.clientY, symbol, choices } : null;
        }} />
        {menu.value && <ChartMenu m={menu.value} close={() => (menu.value = null)} />}
        {behind.value && <button class="chart-newest" name="chart-newest" title="Go to the newest bar" onClick={() => newest.current()}>Newest bar ⇥</button>}
        <div class="chart-legend">
          <Read />
          {activeIndicators.value.map((a) => <Chip a={a} />)}
          {indicatorNote.value && <div class="muted" data-field="indicator-note">{indicatorNote.value}</div>}
        </div>
        {connected && selectedSymbol.value && status.kind === 'empty' && <div class="chart-empty" data-field="chart-empty">{status.text}</div>}
        {connected && selectedSymbol.value && status.kind === 'loading' && <div class="chart-empty muted" data-field="chart-loading">Loading {selectedSymbol.value} candles…</div>}
      </div>
      {editing.value && <Settings id={editing.value} />}
    </section>
  );
}


// Opens the ticket filled in with the chosen limit order; the trader sends it from there.
function ChartMenu({ m, close }: { m: { x: number; y: number; symbol: string; choices: LimitChoice[] }; close: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.querySelector('button')?.focus();
    const away = (e: Event) => { if (!box.current?.contains(e.target as Node)) close(); };
    window.addEventListener('pointerdown', away, true);
    const unescape = closeOnEscape(close);
    return () => { window.removeEventListener('pointerdown', away, true); unescape(); };
  }, [m]);
  const left = Math.max(0, Math.min(m.x, window.innerWidth - 200));
  const top = Math.max(0, Math.min(m.y, window.innerHeight - 90));
  // In the page's body: the chart's area keeps its layout to itself, so a window-placed menu lives outside it.
  return createPortal(
    <div class="menu" role="menu" data-view="chart-menu" ref={box} style={{ left: `${left}px`, top: `${top}px` }}
      onKeyDown={(e) => moveInMenu(e, box.current)}>
      <div class="menu-title">{m.symbol}</div>
      {m.choices.map((c) => (
        <button role="menuitem" name={`${c.side}-limit`} class={c.side} onClick={() => {
          close();
          draftOrder({ symbol: m.symbol, side: c.side, type: 'limit', price: c.price });
        }}>{c.label}</button>
      ))}
    </div>,
    document.body,
  );
}
