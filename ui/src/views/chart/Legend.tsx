// The chart's legend: the read-out of the bar under the cursor (the newest
// one otherwise) and a chip for each indicator with its values there.
import { formatBarTime, formatPrice } from '../../format';
import { labelOf, type ActiveIndicator } from '../../stores/charts/indicators';
import { current, editing, plotted, readout } from './chartState';

export function Read() {
  const r = readout.value;
  if (!r) return null;
  const p = (v: number) => formatPrice(v, r.digits);
  return (
    <div class="readout" data-field="readout">
      <span data-field="readout-time">{formatBarTime(r.time / 1000)}</span>
      <span>O <b data-field="readout-open">{p(r.bar.open)}</b></span>
      <span>H <b data-field="readout-high">{p(r.bar.high)}</b></span>
      <span>L <b data-field="readout-low">{p(r.bar.low)}</b></span>
      <span>C <b data-field="readout-close">{p(r.bar.close)}</b></span>
    </div>
  );
}

export function Chip({ a }: { a: ActiveIndicator }) {
  const data = current.indicators?.data.get(a.id);
  const values = readout.value?.values.get(a.id) ?? [];
  const priceDigits = readout.value?.digits ?? 5;
  const digitsOf = (v: number) => (data?.ownPane && (typeof data.scale === 'object' || Math.abs(v) >= 100) ? 2 : priceDigits);
  const label = labelOf(a.name, a.meta, a.params);
  return (
    <div class="chip indicator" data-indicator={a.id} data-name={a.name} data-points={String(plotted.value.get(a.id) ?? 0)}
      data-pane={data ? (data.ownPane ? 'own' : 'price') : ''} data-levels={data?.levels.map((l) => l.price).join(',') ?? ''}
      data-scale={data?.scale && typeof data.scale === 'object' ? `${data.scale.min}-${data.scale.max}` : ''}>
      <button class="link" title={`Settings of ${a.name}`} onClick={() => (editing.value = a.id)}>{label}</button>
      {/* Before the values, whose width changes with every tick: the button stays where the trader aims. */}
      <button class="icon" title={`Remove ${a.name}`} aria-label={`Remove ${a.name}`} onClick={() => current.indicators?.remove(a.id)}>
        <i class="codicon codicon-close" />
      </button>
      {values.map((v, i) => (
        <span class="value" style={{ color: data?.colors[i] }} data-field="indicator-value">{v === null ? '—' : formatPrice(v, digitsOf(v))}</span>
      ))}
    </div>
  );
}
