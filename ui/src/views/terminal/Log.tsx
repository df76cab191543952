// The terminal's log: what the program, the orders and the scripts said.
import { useSignal } from '@preact/signals';
import { useEffect, useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { lineKey, lineTime } from '../common/lineKeys';
import { observeSize } from '../common/sized';
import { onceAFrame } from '../../stores/market/frames';
import { logLines, type LogLine } from '../../stores/notices/notify';
import { keptScroll, logSlice } from './logView';

// Follows the newest line while the trader is at the end; once they scroll
// up to read, it stays where they are until they scroll back down. Lines
// that come between two frames are written in the next one, all at once, and
// only the rows in view and those around them are written.
export function Log() {
  const box = useRef<HTMLDivElement>(null);
  const lines = useMemo(() => onceAFrame(logLines), []);
  useEffect(() => lines.dispose, [lines]);
  const top = useSignal(0);
  const height = useSignal(400);
  const atEnd = useRef(true);
  const before = useRef<readonly LogLine[]>(lines.value.peek());
  useEffect(() => {
    const el = box.current!;
    return observeSize(el, () => (height.value = el.clientHeight));
  }, []);
  const all = lines.value.value;
  // While the trader reads, the line at the top of the view stays there.
  const scrollTop = atEnd.current ? top.value : keptScroll(before.current, all, top.value);
  before.current = all;
  const { first, last, above, below } = logSlice(all.length, atEnd.current ? 'end' : scrollTop, height.value);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const want = atEnd.current ? el.scrollHeight - el.clientHeight : scrollTop;
    if (Math.abs(el.scrollTop - want) >= 1) el.scrollTop = want;
  });
  const onScroll = (e: Event) => {
    const el = e.currentTarget as HTMLElement;
    atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 8;
    top.value = el.scrollTop;
  };
  return (
    <div class="log filling" data-view="log" ref={box} onScroll={onScroll}>
      {above > 0 && <div class="log-room" style={{ height: `${above}px` }} />}
      {all.slice(first, last).map((l) => <div key={lineKey(l)} class={`log-row log-${l.level}`}>{lineTime(l)} [{l.source}] {l.text}</div>)}
      {below > 0 && <div class="log-room" style={{ height: `${below}px` }} />}
      {all.length === 0 && <p class="muted pad">Nothing logged yet.</p>}
    </div>
  );
}
