// How a store takes a back-end event: one handler failing (a malformed
// payload) must not stop the others, and the trader is told the view may lag.
import { errorText, type Backend, type Unlisten } from '../../commands';
import { addLog } from './notify';

export function on(b: Backend, event: string, handle: (payload: unknown) => void): Promise<Unlisten> {
  return b.listen(event, (payload) => {
    try {
      handle(payload);
    } catch (e) {
      console.warn(`${event}: ${errorText(e)}`);
      addLog('interface', 'error', 'A message from the back end could not be read; the view may lag until the next update.');
    }
  });
}
