// The terminal's log: what the program, the orders and the scripts said.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { formatTime } from '../../format';
import { lineKey } from '../common/lineKeys';
import { logLines, type LogLine } from '../../stores/notices/notify';

// Follows the newest line while the trader is at the end; once they scroll
// up to read, it stays where they are until they scroll back down.
export function Log() {
  const box = useRef<HTMLDivElement>(null);
  const first = useRef<LogLine | undefined>(undefined);
  // Read from the lines shown before the new ones go in (a scroll event may
  // come only after them).
  const el = box.current;
  const atEnd = !el || el.scrollHeight - el.scrollTop - el.clientHeight < 8;
  const all = logLines.value;
  // The newest lines; while the trader reads further up, the lines from the
  // first one shown then, so none moves away under their eyes.
  const from = atEnd ? -1 : all.indexOf(first.current!);
  const lines = from >= 0 ? all.slice(from) : all.slice(-300);
  first.current = lines[0];
  useLayoutEffect(() => {
    if (atEnd && box.current) box.current.scrollTop = box.current.scrollHeight;
  });
  return (
    <div class="log filling" data-view="log" ref={box}>
      {lines.map((l) => <div key={lineKey(l)} class={`log-${l.level}`}>{formatTime(l.time)} [{l.source}] {l.text}</div>)}
      {logLines.value.length === 0 && <p class="muted pad">Nothing logged yet.</p>}
    </div>
  );
}
