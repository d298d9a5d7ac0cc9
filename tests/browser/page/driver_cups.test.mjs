// The driver card against the real driver commands: the page in Chromium, its calls forwarded to
// sorvane-desk-dispatch, which installs the system driver for real (as root: the filter and the
// PPD at their fixed paths, the queue in a private cupsd) for a fake socket printer on
// 127.0.0.1 (sorvane-page-spooler --driver, which also holds the fixed paths for the run and
// puts back what was there).
//
//   node driver_cups.test.mjs SORVANE_DESK_DISPATCH SORVANE_PAGE_SPOOLER SCREENSHOT_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  importPage, launchChromium, openPage, options, pageContext, privateRoot, sanitizerEnv, startDispatch, startSpooler,
  waitForToast,
} from "./harness.mjs";

const [dispatchPath, spoolerPath, screenshotDir] = process.argv.slice(2);
if (!dispatchPath || !spoolerPath || !screenshotDir) {
  console.error("usage: node driver_cups.test.mjs SORVANE_DESK_DISPATCH SORVANE_PAGE_SPOOLER SCREENSHOT_DIR");
  process.exit(2);
}
fs.mkdirSync(screenshotDir, { recursive: true });

const { STRINGS } = await importPage("strings.js");
const FILTER = "/usr/lib/cups/filter/sorvane-filter";
const PPD = "/usr/share/ppd/sorvane/Sorvane_TQ418.ppd";

let sandbox;
let browser;
let spooler;
let spoolerInfo;

before(async () => {
  sandbox = privateRoot("sorvane-page-driver-");
  spooler = startSpooler(spoolerPath, ["--driver"], sandbox.env);
  spoolerInfo = await spooler.next();
  assert.equal(spoolerInfo.error, undefined, spoolerInfo.error);
  browser = await launchChromium(sandbox.env);
});

after(async () => {
  if (browser) await browser.close();
  await spooler?.stop(); // puts /Library back
  sandbox?.cleanup();
});

test("the driver card shows the driver missing, installs it for the fake printer and removes it", async () => {
  const home = path.join(sandbox.root, "user");
  const clientRoot = path.join(sandbox.root, "cups-client");
  fs.mkdirSync(home);
  fs.mkdirSync(clientRoot);
  // CUPS_SERVERROOT: whatever the client side of CUPS writes stays in the test's folder.
  const env = { ...sanitizerEnv(), PATH: "/usr/sbin:/usr/bin:/sbin:/bin", HOME: home, TMPDIR: sandbox.tmp, LANG: "C.UTF-8",
                CUPS_SERVER: spoolerInfo.cupsServer, CUPS_SERVERROOT: clientRoot };
  const dispatch = startDispatch(dispatchPath, env);
  const { context, outside } = await pageContext(browser);
  const status = (page) => page.$eval("#driverStatusText", (line) => [line.textContent, line.className]);
  try {
    const { page, errors } = await openPage(context, { backend: dispatch.backend });
    // Nothing installed yet; the filter of this build is found, so installing is offered.
    assert.deepEqual(await status(page), ["System driver not installed. Pick a device URI, then install.", "driver-status"]);
    assert.equal(await page.inputValue("#driverQueueInput"), "Sorvane_TQ418");
    assert.equal(await page.isDisabled("#installDriverButton"), false);
    assert.deepEqual((await options(page, "#printerSelect")).entries.map(([value]) => value), ["Auto", "__none__"]);
    await page.screenshot({ path: path.join(screenshotDir, "driver-en-1280x900-missing.png") });

    await page.fill("#driverDeviceInput", spoolerInfo.device);
    await page.click("#installDriverButton");
    assert.equal(await waitForToast(page, "System driver installed: Sorvane_TQ418"), false);
    const installed = `Installed: Sorvane_TQ418 · ${spoolerInfo.device}`;
    await page.waitForFunction((text) => document.getElementById("driverStatusText").textContent === text, installed);
    assert.deepEqual(await status(page), [installed, "driver-status is-ready"]);
    // The new queue is in the printer list and chosen.
    await page.waitForFunction(() => document.getElementById("printerSelect").value === "Sorvane_TQ418");
    assert.ok((await options(page, "#printerSelect")).entries.some(([value]) => value === "Sorvane_TQ418"));
    assert.equal(await page.textContent("#installDriverButtonText"), STRINGS.en.driverInstall);
    assert.equal(await page.textContent("#uninstallDriverButton"), STRINGS.en.driverUninstall);
    assert.ok(fs.statSync(FILTER).isFile() && fs.statSync(PPD).isFile());
    await page.screenshot({ path: path.join(screenshotDir, "driver-en-1280x900-installed.png") });

    await page.click("#uninstallDriverButton");
    assert.equal(await waitForToast(page, "System driver removed: Sorvane_TQ418"), false);
    await page.waitForFunction(() => document.getElementById("driverStatusText").textContent.startsWith("System driver not installed."));
    assert.deepEqual(await status(page), ["System driver not installed. Pick a device URI, then install.", "driver-status"]);
    // "removeFiles" true: the files went with the queue.
    assert.equal(fs.existsSync(FILTER), false);
    assert.equal(fs.existsSync(PPD), false);
    const { bundledFilterPath, ...after } = await dispatch.backend("get_driver_status", {});
    assert.match(bundledFilterPath, /\/sorvane-filter$/);
    assert.deepEqual(after, { queueName: "Sorvane_TQ418", queueInstalled: false, device: null, filterInstalled: false,
                              filterPath: FILTER, ppdInstalled: false, ppdPath: PPD, bundledFilterReady: true });

    assert.deepEqual(errors, []);
    assert.deepEqual(outside, []);
  } finally {
    await context.close();
    assert.equal(await dispatch.stop(), 0, dispatch.stderr());
  }
});
