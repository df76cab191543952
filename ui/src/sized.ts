// Keeps a chart the size of its element. The chart library's own automatic
// sizing relies on observer boxes that not every web view reports.
import type { IChartApi } from 'lightweight-charts';

export function followSize(chart: IChartApi, el: HTMLElement): () => void {
  const fit = () => {
    const { width, height } = el.getBoundingClientRect();
    if (width > 0 && height > 0) chart.resize(Math.floor(width), Math.floor(height));
  };
  const observer = new ResizeObserver(fit);
  observer.observe(el);
  fit();
  return () => observer.disconnect();
}
