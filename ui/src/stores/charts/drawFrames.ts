// An indicator's results come with every tick of the forming candle, often
// several between two frames: each indicator is drawn once a frame, at its
// newest result, from the earliest time any of them changed (the whole of it
// when one of them was a full result).
import type { Scheduler } from '../market/frames';
import type { IndicatorData } from './indicators';

export class DrawsPerFrame {
  private pending = new Map<string, { data: IndicatorData; from?: number }>();
  private scheduled = false;

  constructor(private readonly draw: (data: IndicatorData, from?: number) => void, private readonly schedule: Scheduler) {}

  // `from` (ms) is the first time that changed; none: all of it.
  push(data: IndicatorData, from?: number): void {
    const had = this.pending.get(data.id);
    const whole = from === undefined || (had !== undefined && had.from === undefined);
    this.pending.set(data.id, { data, from: whole ? undefined : Math.min(had?.from ?? from, from) });
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => this.flush());
  }

  // The result waiting for the frame, if any.
  newest(id: string): IndicatorData | undefined {
    return this.pending.get(id)?.data;
  }

  // Drawn another way (whole, or removed) before the frame: not drawn here.
  drop(id: string): void {
    this.pending.delete(id);
  }

  flush(): void {
    this.scheduled = false;
    const list = [...this.pending.values()];
    this.pending.clear();
    for (const { data, from } of list) this.draw(data, from);
  }
}
