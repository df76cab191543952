// Keeps a chart the size of its element. The chart library's own automatic
// sizing relies on observer boxes that not every web view reports.
import type { IChartApi } from 'lightweight-charts';

// Calls `changed` after the element's size changed, once per animation frame.
// Acting inside the observer's own callback would change the layout in the
// middle of its delivery, which the web view reports as a "ResizeObserver
// loop" error and answers with another round of notifications.
export function observeSize(el: HTMLElement, changed: () => void): () => void {
  let frame = 0;
  const observer = new ResizeObserver(() => {
    if (frame === 0) frame = requestAnimationFrame(() => { frame = 0; changed(); });
  });
  observer.observe(el);
  changed();
  return () => {
    observer.disconnect();
    if (frame !== 0) cancelAnimationFrame(frame);
  };
}

export function followSize(chart: IChartApi, el: HTMLElement): () => void {
  return observeSize(el, () => {
    const { width, height } = el.getBoundingClientRect();
    if (width > 0 && height > 0) chart.resize(Math.floor(width), Math.floor(height));
  });
}
