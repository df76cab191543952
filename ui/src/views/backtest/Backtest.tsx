// The back-test: settings as the configuration record has them with the
// strategy's own parameters, a progress bar from the loading and playback
// events, the equity and drawdown curve of the whole run, the statistics in
// words and the parameters used, the trade list a page at a time, and the
// run's own candles with its trades marked. Settings and results stay across tab
// switches and restarts (the back-test store keeps them).
import { useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import {
  AreaSeries, CandlestickSeries, LineSeries, createChart, createSeriesMarkers, type IChartApi, type UTCTimestamp,
} from 'lightweight-charts';
import { errorText } from '../../commands';
import { market } from '../../stores/market/feed';
import { rescan, tree } from '../../stores/editor/workspace';
import { selectedSymbol } from '../../stores/layout/selection';
import { safeLocale } from '../../format';
import { followSize } from '../common/sized';
import { backtests, followBacktests } from '../../stores/backtests/run';
import { overallProgress, runSpreadPoints, type BtSettings } from '../../stores/backtests/backtest';
import { isRunning, moduleChoices, notModelled, progressText, spreadTitle, textFields, timeframeChoices, type TextField } from './form';
import { parametersText, runCharts, runDigits, statLines, tradeLine, tradePage, type TradeLine } from './results';
import { ParamField } from '../common/ParamField';

const { settings, phase, note, loadPct, reached, result, runCandles, shown, ownSpread, form } = backtests;

const chartOptions = () => ({
  layout: { background: { color: '#1e1e1e' }, textColor: '#d4d4d4', attributionLogo: false },
  localization: { locale: safeLocale() },
  grid: { vertLines: { color: '#2a2a2a' }, horzLines: { color: '#2a2a2a' } }, timeScale: { timeVisible: true },
});

// The digits alone: the form and its trade list are not rendered again with
// every quote of the symbol.
const digitsFor = (symbol: string, sample: number) => runDigits(market.digitsOf(symbol).value, sample);

function Charts() {
  const priceHost = useRef<HTMLDivElement>(null);
  const equityHost = useRef<HTMLDivElement>(null);
  const charts = useRef<{ price?: IChartApi; equity?: IChartApi }>({});
  const candles = runCandles.value;
  const res = result.value;
  const { symbol, minutes } = shown.value;
  useEffect(() => {
    const price = createChart(priceHost.current!, chartOptions());
    const equity = createChart(equityHost.current!, { ...chartOptions(), leftPriceScale: { visible: true } });
    charts.current = { price, equity };
    const stops = [followSize(price, priceHost.current!), followSize(equity, equityHost.current!)];
    return () => {
      stops.forEach((s) => s());
      charts.current = {};
      price.remove();
      equity.remove();
    };
  }, []);
  useEffect(() => {
    const { price, equity } = charts.current;
    if (!price || !equity) return;
    const drawn = runCharts(candles, res, minutes);
    const digits = digitsFor(symbol, candles[0]?.close ?? 1);
    const series = price.addSeries(CandlestickSeries, { upColor: '#26a69a', downColor: '#ef5350', borderVisible: false,
      priceFormat: { type: 'price', precision: digits, minMove: 10 ** -digits } });
    series.setData(drawn.candles.map((c) => ({ ...c, time: c.time as UTCTimestamp })));
    const markers = createSeriesMarkers(series, drawn.marks.map((m) => ({ ...m, time: m.time as UTCTimestamp })));
    price.timeScale().fitContent();
    const eq = equity.addSeries(LineSeries, { color: '#4fc1ff', lineWidth: 2, title: 'Equity' });
    const dd = equity.addSeries(AreaSeries, { priceScaleId: 'left', lineColor: '#ef5350', topColor: 'rgba(239,83,80,0.05)',
      bottomColor: 'rgba(239,83,80,0.35)', lineWidth: 1, title: 'Drawdown %', invertFilledArea: true });
    eq.setData(drawn.equity.map((p) => ({ ...p, time: p.time as UTCTimestamp })));
    dd.setData(drawn.drawdown.map((p) => ({ ...p, time: p.time as UTCTimestamp })));
    equity.timeScale().fitContent();
    const host = priceHost.current?.parentElement;
    if (host) {
      host.dataset.candles = String(candles.length);
      host.dataset.marks = String(drawn.marks.length);
      host.dataset.equityPoints = String(res?.equityCurve?.length ?? 0);
      host.dataset.firstCandle = String(drawn.first);
      host.dataset.lastCandle = String(drawn.last);
    }
    return () => {
      // On leaving the view the charts themselves are gone already.
      if (charts.current.price !== price) return;
      markers.detach();
      price.removeSeries(series);
      equity.removeSeries(eq);
      equity.removeSeries(dd);
    };
  }, [candles, res, symbol, minutes]);
  return (
    <div class="bt-charts" data-view="backtest-charts">
      <div ref={priceHost} aria-label="Price of the run's period with its trades" />
      <div ref={equityHost} aria-label="Equity and drawdown over the run" />
    </div>
  );
}

function TradeRow({ t }: { t: TradeLine }) {
  return (
    <tr data-trade={t.id}>
      <td>{t.opened}</td>
      <td>{t.closed}</td>
      <td class={t.side === 'sell' ? 'down' : 'up'}>{t.side}</td>
      <td class="num">{t.size}</td>
      <td class="num">{t.entry}</td>
      <td class="num">{t.exit}</td>
      <td class={`num ${t.won ? 'up' : 'down'}`}>{t.profit}</td>
    </tr>
  );
}

// The chosen strategy's own parameters, as the Strategies tab offers them.
function Parameters() {
  const chosen = form.value;
  const module = settings.value.module;
  if (!module || chosen?.module !== module) return null;
  if (chosen.failure) return <p class="error pad-x" data-field="bt-params-error">{chosen.failure}</p>;
  const params = chosen.form?.params ?? [];
  if (!chosen.form || params.length === 0) return null;
  const texts = backtests.paramTexts();
  const errors = backtests.checkedParams()?.errors ?? {};
  return (
    <div class="row form-row" data-view="backtest-parameters" aria-label="The strategy's parameters">
      {params.map((p) => (
        <ParamField p={p} enums={chosen.form!.enums} value={texts[p.name] ?? ''} error={errors[p.name]} prefix="bt-param-"
          set={(v) => backtests.setParam(p.name, v)} />
      ))}
    </div>
  );
}

// The run's trades, a page at a time.
function Trades({ digits }: { digits: number }) {
  const asked = useSignal(0);
  const trades = result.value?.trades ?? [];
  // A new run's list opens on its first page.
  useEffect(() => void (asked.value = 0), [result.value]);
  const pg = tradePage(trades.length, asked.value);
  const go = (n: number) => (asked.value = n);
  return (
    <div class="bt-trades">
      <table class="grid" data-view="backtest-trades"><thead><tr><th>Opened</th><th>Closed</th><th>Side</th><th>Size</th><th>Entry</th><th>Exit</th><th>Profit</th></tr></thead>
        <tbody>{trades.slice(pg.from, pg.to).map((t) => <TradeRow t={tradeLine(t, digits)} />)}</tbody>
      </table>
      <div class="row bt-pages" data-field="bt-trades-pages">
        {pg.pages > 1 && <>
          <button name="trades-first" disabled={pg.page === 0} onClick={() => go(0)}>First</button>
          <button name="trades-previous" disabled={pg.page === 0} onClick={() => go(pg.page - 1)}>Previous</button>
        </>}
        <span class="muted" data-field="bt-trades-shown">{pg.text}</span>
        {pg.pages > 1 && <>
          <button name="trades-next" disabled={pg.page >= pg.pages - 1} onClick={() => go(pg.page + 1)}>Next</button>
          <button name="trades-last" disabled={pg.page >= pg.pages - 1} onClick={() => go(pg.pages - 1)}>Last</button>
        </>}
      </div>
    </div>
  );
}

function Field({ f, problems }: { f: TextField; problems: Partial<Record<keyof BtSettings, string>> }) {
  const k = f.key;
  return (
    <label>{f.label}
      <input name={`bt-${k}`} size={f.size} placeholder={f.placeholder} value={settings.value[k] as string}
        onInput={(e) => backtests.setField(k, (e.target as HTMLInputElement).value as never)} />
      {problems[k] && <span class="error field-problem" data-field={`bt-problem-${k}`}>{problems[k]}</span>}
    </label>
  );
}

export function Backtest() {
  useEffect(() => {
    void rescan();
    void followBacktests().catch((e) => (note.value = errorText(e)));
    // A new form starts on the chart's symbol and timeframe.
    void backtests.restore().then(() => backtests.startOn(selectedSymbol.value));
  }, []);
  const s = settings.value;
  useEffect(() => void backtests.loadForm(s.module, true), [s.module]);
  const problems = backtests.problems();
  const busy = isRunning(phase.value);
  const { modules, chosenMissing } = moduleChoices(tree.value, s.module);
  const res = result.value;
  const trades = res?.trades ?? [];
  const digits = digitsFor(shown.value.symbol, trades[0]?.entryPrice ?? 1);
  const pct = overallProgress(phase.value === 'loading' ? 'loading' : 'playing', loadPct.value, reached.value, shown.value.start, shown.value.end);
  const checked = backtests.checkedParams();
  const paramsReady = !s.module || (checked !== undefined && Object.keys(checked.errors).length === 0);
  const used = parametersText(shown.value.parameters);
  return (
    <section class="backtest" data-view="backtest">
      <div class="row form-row">
        <label>Strategy<select name="bt-module" value={s.module} onChange={(e) => backtests.setField('module', (e.target as HTMLSelectElement).value)}>
          <option value="">Choose…</option>{modules.map((m) => <option value={m}>{m}</option>)}
          {chosenMissing && <option value={s.module}>{s.module}</option>}</select>
          {problems.module && modules.length === 0 && <span class="muted">Compile a strategy in the editor first.</span>}</label>
        <Field f={textFields.symbol} problems={problems} />
        <label>Timeframe<select name="bt-timeframe" value={s.timeframe} onChange={(e) => backtests.setField('timeframe', (e.target as HTMLSelectElement).value)}>
          {timeframeChoices(s.timeframe).map((t) => <option value={t}>{t}</option>)}</select></label>
        <Field f={textFields.from} problems={problems} />
        <Field f={textFields.to} problems={problems} />
        <Field f={textFields.balance} problems={problems} />
        <Field f={textFields.leverage} problems={problems} />
        <label>Spread (points)
          <input name="bt-spreadPoints" size={5} value={runSpreadPoints(s, ownSpread.value)} title={spreadTitle(s, ownSpread.value)}
            onInput={(e) => backtests.typeSpread((e.target as HTMLInputElement).value)} />
          {problems.spreadPoints && <span class="error field-problem" data-field="bt-problem-spreadPoints">{problems.spreadPoints}</span>}
        </label>
        <button name="run-backtest" disabled={busy || Object.keys(problems).length > 0 || !paramsReady} onClick={() => void backtests.start()}>Run</button>
        <button name="cancel-backtest" disabled={!busy} onClick={() => void backtests.cancel()}>Cancel</button>
      </div>
      <Parameters />
      <p class="muted pad-x" data-field="bt-not-modelled">{notModelled}</p>
      {busy && (
        <div class="row" data-field="backtest-progress">
          <progress max={100} value={pct} /> <span>{pct}%</span>
          <span class="muted">{progressText(phase.value, note.value, reached.value)}</span>
        </div>
      )}
      {phase.value === 'failed' && <p class="error pad" data-field="backtest-error">{note.value}</p>}
      {phase.value === 'cancelled' && <p class="pad status-connecting" data-field="backtest-cancelled">{note.value || 'The back-test was cancelled.'}</p>}
      {res && used && <p class="pad-x" data-field="bt-parameters-used">{used}</p>}
      {res && (
        <table class="grid bt-stats" data-view="backtest-stats"><tbody>
          {statLines(res).map((l) => (
            <tr data-stat={l.key}><td>{l.label}</td><td class="num">{l.text}</td></tr>
          ))}
        </tbody></table>
      )}
      {/* Empty frames until a run has something to draw. */}
      {res || runCandles.value.length > 0
        ? <Charts />
        : !busy && <p class="muted pad-x" data-field="bt-charts-empty">A run's prices with its trades, and its equity and drawdown, are drawn here.</p>}
      {res && <Trades digits={digits} />}
    </section>
  );
}
