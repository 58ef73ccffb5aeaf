// Pictures of every screen and overlay at the smallest window size and at full HD, for a person to look
// at. Runs only when LUMIVOR_UI_SHOTS names a folder to write them to.
import { test } from 'node:test';
import path from 'node:path';
import { useBrowser, openPage, baseAnswers, BOOT, screenshotDir } from './harness.mjs';
import { SCENES } from './scenes.mjs';

const dir = screenshotDir();
useBrowser();

const SIZES = [{ width: 960, height: 640 }, { width: 1920, height: 1080 }];

for (const scene of SCENES) {
  for (const viewport of SIZES) {
    const name = `${scene.name}-${viewport.width}x${viewport.height}`;
    test(`screenshot ${name}`, { skip: dir ? false : 'LUMIVOR_UI_SHOTS is not set' }, async (t) => {
      const page = await openPage(t, { viewport, answers: baseAnswers({ bootstrap: { value: { ...BOOT, ...(scene.boot || {}) } }, ...(scene.answers || {}) }) });
      await page.waitForFunction(() => !!document.querySelector('.screen.active'));
      if (scene.run) await scene.run(page);
      await page.settleTasks();
      await page.pictures('body');
      await page.screenshot({ path: path.join(dir, name + '.png') });
    });
  }
}
