// Updates against a local HTTPS feed: while it names the running version the
// check says the program is up to date; once the next version is published
// the check says which version is available, the download shows its progress, the
// installation says it is done, and the restart closes the window and starts
// the new version in its place.
import { copyFileSync, existsSync, readFileSync } from 'node:fs';
import { click, driver, env, journey, noInternalTexts, shot, sleep, textOf, until, visible } from './lib.mjs';

const current = env('ZZ_J11_CURRENT');
const next = env('ZZ_J11_NEXT');
const started = env('ZZ_J11_STARTED');

const checked = async (want) => {
  await click('.updates button[name="check-updates"]');
  return until(`the update check to answer ${want}`, async () => {
    const el = await visible('[data-field="update-status"]');
    const s = await el.getAttribute('data-status');
    return s === want || s === 'error' ? [s, await el.getText()] : undefined;
  });
};

await journey(async () => {
  await click('button[data-tab="updates"]');
  const same = await checked('up-to-date');
  if (same[0] !== 'up-to-date' || same[1] !== `Zuzorir is up to date (version ${current}).`) throw new Error(`the first check reads "${same[1]}"`);
  if (await driver.findElements({ css: '[data-field="update-offer"]' }).then((l) => l.length)) throw new Error('up to date, an update is still offered');
  await noInternalTexts('up to date');
  await shot('up-to-date');

  // The next version is published.
  copyFileSync(env('ZZ_J11_PUBLISH'), env('ZZ_J11_FEED'));
  const status = await checked('available');
  if (status[0] !== 'available' || status[1] !== `Version ${next} is available.`) throw new Error(`the update check reads "${status[1]}" (running ${current})`);
  const offer = await textOf('[data-field="update-offer"] strong');
  if (offer !== `Version ${next}`) throw new Error(`the offer reads "${offer}"`);
  await noInternalTexts('the update offer');
  await shot('update-available');

  // The progress as the page drew it while the download ran.
  await driver.executeScript(`
    window.__progress = [];
    new MutationObserver(() => {
      const p = document.querySelector('[data-field="update-progress"]');
      if (p) window.__progress.push(p.textContent.trim());
    }).observe(document.querySelector('.updates'), { subtree: true, childList: true, characterData: true, attributes: true });`);
  await click('.updates button[name="download-update"]');
  await visible('.updates button[name="install-update"]', 30000);
  const seen = await driver.executeScript('return window.__progress');
  if (seen.length === 0) throw new Error('no progress was shown while the update downloaded');
  const bad = seen.filter((t) => !/^\d{1,3}%$/.test(t) || Number(t.slice(0, -1)) > 100);
  if (bad.length) throw new Error(`the progress read "${bad[0]}"`);
  const percents = seen.map((t) => Number(t.slice(0, -1)));
  if (percents.some((p, i) => i > 0 && p < percents[i - 1])) throw new Error(`the progress went back: ${seen.join(', ')}`);
  const ready = await textOf('[data-field="update-status"]');
  if (ready !== `Version ${next} is downloaded and ready to install.`) throw new Error(`downloaded, the status reads "${ready}"`);
  await noInternalTexts('the downloaded update');
  await shot('update-downloaded');

  await click('.updates button[name="install-update"]');
  const installed = await until('the installation answer', () => textOf('[data-field="update-installed"]'), 20000);
  if (/fail|error|\{/i.test(installed)) throw new Error(`the installation reads "${installed}"`);
  const after = await textOf('[data-field="update-status"]');
  if (after !== `Version ${next} is installed; restart to use it.`) throw new Error(`installed, the status reads "${after}"`);
  await visible('.updates button[name="restart-update"]');
  await noInternalTexts('the installed update');
  await shot('update-installed');

  // The restart: the window goes, and the new version is the one started.
  await click('.updates button[name="restart-update"]');
  await until('the new version to start', async () => existsSync(started), 20000);
  const line = readFileSync(started, 'utf8').trim();
  if (line !== `Zuzorir ${next} started`) throw new Error(`the restart started "${line}"`);
  await sleep(200);
});
