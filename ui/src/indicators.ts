// Indicator results of `indicator-batch` as the lines a chart draws.
export interface IndicatorLine {
  key: string;
  name: string;
  color: string;
  width: number;
  ownPane: boolean;
  points: { time: number; value: number }[];
}

const palette = ['#4fc1ff', '#d7ba7d', '#c586c0', '#4ec9b0', '#ce9178', '#9cdcfe'];

export function indicatorLines(result: Record<string, unknown>): { lines: IndicatorLine[]; levels: number[] } {
  const series = Array.isArray(result.series) ? (result.series as unknown[][]) : [];
  const times = Array.isArray(result.timestamps) ? (result.timestamps as number[]) : [];
  const names = (result.seriesNames as string[] | undefined) ?? [];
  const colors = (result.seriesColors as string[] | undefined) ?? [];
  const widths = (result.seriesWidths as number[] | undefined) ?? [];
  const id = String(result.instanceId ?? result.indicatorName ?? 'indicator');
  const ownPane = result.separateWindow === true;
  const lines = series.map((values, i) => {
    const points: { time: number; value: number }[] = [];
    // Values line up with the timestamps from the end: warm-up values may be missing.
    const offset = times.length - values.length;
    values.forEach((v, j) => {
      const t = times[j + offset];
      if (typeof v === 'number' && Number.isFinite(v) && typeof t === 'number' && (points.length === 0 || t > points[points.length - 1].time))
        points.push({ time: t, value: v });
    });
    return { key: `${id}#${i}`, name: names[i] ?? `${result.indicatorName ?? id} ${i + 1}`, color: colors[i] || (i === 0 && typeof result.color === 'string' ? result.color : palette[i % palette.length]),
      width: widths[i] || Number(result.lineWidth) || 1, ownPane, points };
  });
  const levels = (Array.isArray(result.levels) ? result.levels : [])
    .map((l) => (typeof l === 'number' ? l : Number((l as { value?: number })?.value)))
    .filter((l) => Number.isFinite(l));
  return { lines, levels };
}
