import { describe, expect, it } from 'vitest';
import { indicatorLines } from './indicators';

describe('indicator lines', () => {
  it('aligns values to timestamps from the end, skips gaps, and keeps display settings', () => {
    const { lines, levels } = indicatorLines({ instanceId: 'native__RSI', indicatorName: 'RSI', separateWindow: true,
      series: [[null, 55, 60]], seriesNames: ['RSI'], seriesColors: ['#ff0000'], timestamps: [1000, 2000, 3000, 4000],
      levels: [30, { value: 70 }, 'x'] });
    expect(lines).toEqual([{ key: 'native__RSI#0', name: 'RSI', color: '#ff0000', width: 1, ownPane: true,
      points: [{ time: 3000, value: 55 }, { time: 4000, value: 60 }] }]);
    expect(levels).toEqual([30, 70]);
  });

  it('gives each series of a multi-line overlay its own colour', () => {
    const { lines } = indicatorLines({ instanceId: 'bb', series: [[1], [2]], timestamps: [5] });
    expect(lines.map((l) => [l.ownPane, l.color !== lines[0].color || l === lines[0]])).toEqual([[false, true], [false, true]]);
    expect(indicatorLines({}).lines).toEqual([]);
  });
});
