import { formatTime } from '../../format';

// Keys for the lines of a log: each line object gets one of its own the first
// time it is shown and keeps it, so a list that gains a line at its end and
// drops its oldest is patched by one row in and one out, the others untouched
// (keyed by position, every row would be rewritten with its neighbour's text).
const keys = new WeakMap<object, number>();
let next = 0;

export function lineKey(line: object): number {
  let k = keys.get(line);
  if (k === undefined) keys.set(line, (k = next++));
  return k;
}

// A line's time as shown, formatted the first time it is shown: a log view
// renders again with each new line, and each of its rows would format its
// time anew.
const times = new WeakMap<object, string>();

export function lineTime(line: { time?: number }): string {
  let t = times.get(line);
  if (t === undefined) times.set(line, (t = formatTime(line.time)));
  return t;
}
