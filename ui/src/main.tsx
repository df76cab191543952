import './views/editor/canceled';
import '@vscode/codicons/dist/codicon.css';
import './views/app/index.css';
import { render } from 'preact';
import { App, terminalTab } from './views/app/App';
import { editorFiles, restoreState } from './stores/layout/restore';
import { reopenFiles } from './stores/editor/editorState';
import { wireStores } from './stores/index';
import { addLog, toast } from './stores/notices/notify';
import { errorText, failureText, reportFailures } from './commands';
import { wireKeys } from './views/common/keys';
import { loadDemoBroker } from './stores/connection/connectionForm';
import { adoptRunningLink } from './stores/connection/connect';

// A failed command goes to the log and, unless its caller says it, to a toast.
reportFailures((error, quiet) => {
  addLog('interface', 'error', error);
  if (!quiet) toast('error', error);
});

async function start(): Promise<void> {
  wireKeys();
  await wireStores();
  await loadDemoBroker();
  // What the trader left at the last quit, before the first render shows defaults.
  await restoreState(terminalTab).catch((e) => addLog('interface', 'error', `State not restored: ${errorText(e)}`));
  await adoptRunningLink();
  const root = document.getElementById('app')!;
  render(<App />, root);
  document.getElementById('loading')?.remove();
  void reopenFiles(editorFiles.value);
}

start().catch((e) => {
  const text = `The interface could not start: ${failureText(errorText(e))} Close the program and start it again.`;
  addLog('interface', 'error', text);
  // Said where the trader is looking: on the loading screen that would stay otherwise.
  const waiting = document.querySelector('#loading p');
  if (waiting) waiting.textContent = text;
});
