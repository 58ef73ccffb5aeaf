// Pictures of every screen and overlay at the smallest window size, for a person to look at.
// Runs only when LUMIVOR_UI_SHOTS names a folder to write them to.
import { test } from 'node:test';
import path from 'node:path';
import { useBrowser, openPage, baseAnswers, BOOT, screenshotDir } from './harness.mjs';
import { SCENES } from './scenes.mjs';

const dir = screenshotDir();
useBrowser();

for (const scene of SCENES) {
  test(`screenshot ${scene.name}`, { skip: dir ? false : 'LUMIVOR_UI_SHOTS is not set' }, async (t) => {
    const page = await openPage(t, { answers: baseAnswers({ bootstrap: { value: { ...BOOT, ...(scene.boot || {}) } }, ...(scene.answers || {}) }) });
    await page.waitForFunction(() => !!document.querySelector('.screen.active'));
    if (scene.run) await scene.run(page);
    await page.settleTasks();
    await page.screenshot({ path: path.join(dir, scene.name + '.png') });
  });
}
