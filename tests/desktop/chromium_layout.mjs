// The page in Debian's Chromium in the same state as the desktop window test puts the window
// in: the real backend (sorvane-desk-dispatch with the window test's fake CUPS tools and a
// fresh HOME), English first and then Chinese by a click on the language button, each at the
// three widths, and at 760 px with the settings drawer open. For every state it saves a
// screenshot and writes the page's own measurement of its regions (layout_report.js); the
// window test compares those with the window's. One JSON object on standard output.
//
//   node chromium_layout.mjs SORVANE_DESK_DISPATCH SCREENSHOT_DIR FAKE_BIN_DIR HOME TMPDIR
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium, openPage, pageContext, sanitizerEnv, startDispatch } from "../browser/page/harness.mjs";

const [dispatchPath, screenshotDir, fakeBin, home, tmp] = process.argv.slice(2);
if (!tmp) {
  console.error("usage: node chromium_layout.mjs SORVANE_DESK_DISPATCH SCREENSHOT_DIR FAKE_BIN_DIR HOME TMPDIR");
  process.exit(2);
}
const LAYOUT = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "layout_report.js"), "utf8");
const SIZES = [[1280, 900], [1000, 800], [760, 600]];

fs.mkdirSync(screenshotDir, { recursive: true });
const dispatch = startDispatch(dispatchPath, { ...sanitizerEnv(), PATH: fakeBin, HOME: home, TMPDIR: tmp, LANG: "C.UTF-8" });
const browser = await launchChromium({ ...process.env, HOME: home, TMPDIR: tmp });
const reports = {};
let failure = null;
try {
  for (const lang of ["en", "zh"]) {
    const { context, outside } = await pageContext(browser, { viewport: { width: 1280, height: 900 }, locale: "en-US" });
    const { page, errors } = await openPage(context, { backend: dispatch.backend });
    if (lang === "zh") await page.click("#languageButton");
    // Once the page has drawn a frame since the action (the redraw done and any transition it
    // started under way) and no animation is left running: the drawer is done sliding.
    const capture = async (name) => {
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      await page.waitForFunction(() => document.getAnimations().every((animation) => animation.playState !== "running"));
      const layout = await page.evaluate(LAYOUT);
      if (layout.moving) throw new Error(`${name}: the drawer still slides once no animation runs`);
      await page.screenshot({ path: path.join(screenshotDir, `chromium-${name}.png`) });
      reports[name] = layout;
    };
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await capture(`${lang}-${width}x${height}`);
    }
    await page.click('[data-nav="settings"]');
    await capture(`${lang}-760x600-drawer`);
    await page.mouse.click(200, 300);
    await capture(`${lang}-760x600-closed`);
    if (errors.length || outside.length) throw new Error(`page errors ${JSON.stringify(errors)}, requests ${JSON.stringify(outside)}`);
    await context.close();
  }
} catch (error) {
  failure = error;
} finally {
  await browser.close();
  const status = await dispatch.stop();
  if (status !== 0) failure ??= new Error(`sorvane-desk-dispatch ended with ${status}: ${dispatch.stderr()}`);
}
if (failure) {
  console.error(String(failure.stack ?? failure));
  process.exit(1);
}
process.stdout.write(`${JSON.stringify(reports)}\n`);
