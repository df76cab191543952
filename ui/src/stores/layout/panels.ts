// Panel sizes of the layout: the back end keeps them for the session.
import { signal } from '@preact/signals';

export interface PanelSizes { left: number; right: number; bottom: number }
export const panelSizes = signal<PanelSizes>({ left: 330, right: 280, bottom: 220 });

const limits = { left: [300, 700], right: [220, 600], bottom: [100, 600] } as const;

// Sizes from `get_panel_sizes` ([left, right, bottom]) kept within what the layout can show.
export function clampSizes(raw: unknown, current: PanelSizes = panelSizes.value): PanelSizes {
  const a = Array.isArray(raw) ? raw : [];
  const pick = (i: number, k: keyof PanelSizes) => {
    const v = typeof a[i] === 'number' && Number.isFinite(a[i]) ? (a[i] as number) : current[k];
    return Math.round(Math.min(limits[k][1], Math.max(limits[k][0], v)));
  };
  return { left: pick(0, 'left'), right: pick(1, 'right'), bottom: pick(2, 'bottom') };
}
