// Printing from the page to a real spooler: the page in Chromium, its calls forwarded to
// sorvane-desk-dispatch, which uses the real lpstat and lp against a private cupsd whose queue
// leads to a fake socket printer on 127.0.0.1 (sorvane-page-spooler, as root). The label the
// printer receives is decoded by the tests' own ZPL reader and must carry the barcodes that the
// page's preview shows.
//
//   node print_cups.test.mjs SORVANE_DESK_DISPATCH SORVANE_PAGE_SPOOLER SCREENSHOT_DIR FIXTURES_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  launchChromium, openPage, options, pageContext, privateRoot, sanitizerEnv, startDispatch, startSpooler, waitForToast,
} from "./harness.mjs";

const [dispatchPath, spoolerPath, screenshotDir, fixturesDir] = process.argv.slice(2);
if (!dispatchPath || !spoolerPath || !screenshotDir || !fixturesDir) {
  console.error("usage: node print_cups.test.mjs SORVANE_DESK_DISPATCH SORVANE_PAGE_SPOOLER SCREENSHOT_DIR FIXTURES_DIR");
  process.exit(2);
}
fs.mkdirSync(screenshotDir, { recursive: true });

let sandbox;
let browser;
let spooler;
let spoolerInfo;

before(async () => {
  sandbox = privateRoot("sorvane-page-cups-");
  spooler = startSpooler(spoolerPath, [], sandbox.env);
  spoolerInfo = await spooler.next();
  assert.equal(spoolerInfo.error, undefined, spoolerInfo.error);
  browser = await launchChromium(sandbox.env);
});

after(async () => {
  if (browser) await browser.close();
  await spooler?.stop();
  sandbox?.cleanup();
});

// Format and bytes of every barcode the reader finds in an image, sorted.
function barcodes(image) {
  const run = spawnSync("/usr/bin/ZXingReader", ["-noscale", image], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  const found = [];
  let bytes = null;
  for (const line of run.stdout.split("\n")) {
    if (line.startsWith("Bytes:")) bytes = line.slice(6).trim();
    else if (line.startsWith("Format:")) found.push(`${line.slice(7).trim()} ${bytes}`);
  }
  return found.sort();
}

// A user whose last printer is the spooler's queue, and the page on the real commands for them.
function startUser(name) {
  const home = path.join(sandbox.root, name);
  fs.mkdirSync(path.join(home, ".config", "sorvane"), { recursive: true });
  fs.writeFileSync(path.join(home, ".config", "sorvane", "settings.json"),
    `${JSON.stringify({ customLabelSizes: [], lastLabelSize: "4x6", lastPrinter: spoolerInfo.queue }, null, 2)}\n`);
  const env = { ...sanitizerEnv(), PATH: "/usr/sbin:/usr/bin:/sbin:/bin", HOME: home, TMPDIR: sandbox.tmp, LANG: "C.UTF-8", CUPS_SERVER: spoolerInfo.cupsServer };
  return startDispatch(dispatchPath, env);
}

// Drops the sample label on the page, as a user drags it from a file manager.
async function dropSampleLabel(page) {
  const pdf = fs.readFileSync(path.join(fixturesDir, "label_4x6.pdf")).toString("base64");
  const transfer = await page.evaluateHandle((base64) => {
    const data = new DataTransfer();
    data.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], "label_4x6.pdf"));
    return data;
  }, pdf);
  await page.dispatchEvent("#dropzone", "drop", { dataTransfer: transfer });
  await waitForToast(page, /Loaded \d+-label_4x6\.pdf\./);
}

test("a dropped label printed from the page reaches the printer as the label the page shows", async () => {
  const dispatch = startUser("user");
  const { context, outside } = await pageContext(browser);
  try {
    const { page, errors } = await openPage(context, { backend: dispatch.backend });
    assert.deepEqual((await options(page, "#printerSelect")).entries, [["Auto", "Auto"], [spoolerInfo.queue, spoolerInfo.queue]]);
    assert.equal((await options(page, "#printerSelect")).value, spoolerInfo.queue);
    // The printer answers on its port: the queue is ready.
    assert.equal(await page.textContent("#bridgeBadgeText"), "Printer: Ready");

    await dropSampleLabel(page);
    const preview = await page.getAttribute("#previewImage", "src");
    const previewFile = path.join(sandbox.root, "preview.png");
    fs.writeFileSync(previewFile, Buffer.from(preview.slice("data:image/png;base64,".length), "base64"));

    await page.click("#printButton");
    assert.equal(await waitForToast(page, "Sent 1 page(s) to the printer."), false);
    await page.screenshot({ path: path.join(screenshotDir, "cups-en-1280x900-printed.png") });

    const labels = path.join(sandbox.root, "labels");
    fs.mkdirSync(labels);
    const received = await spooler.request(`labels ${labels}`);
    assert.equal(received.error, undefined, received.error);
    // One 4 x 6 in label at 203 dpi.
    assert.deepEqual(received.labels.map(({ width, rows }) => [width, rows]), [[812, 1218]]);
    const printed = barcodes(received.labels[0].path);
    assert.ok(printed.length > 0, "no barcode read from the printed label");
    assert.deepEqual(printed, barcodes(previewFile));

    assert.deepEqual(errors, []);
    assert.deepEqual(outside, []);
  } finally {
    await context.close();
    assert.equal(await dispatch.stop(), 0, dispatch.stderr());
  }
});

test("from a 50-page batch, a range with two copies reaches the printer as exactly those labels", async () => {
  // Distinct labels, each page's barcode carrying its tracking number (one a line, in order).
  const batch = path.join(sandbox.root, "fifty.pdf");
  const made = spawnSync("/usr/bin/python3", [path.join(fixturesDir, "..", "..", "bench", "make_labels.py"), "--tracking", "50", batch],
    { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  const tracking = made.stdout.trim().split("\n");
  assert.equal(new Set(tracking).size, 50);
  const itf = (page) => `ITF ${Buffer.from(tracking[page - 1]).toString("hex").toUpperCase().match(/../g).join(" ")}`;

  const dispatch = startUser("batch-user");
  const { context, outside } = await pageContext(browser);
  try {
    const { page, errors } = await openPage(context, { backend: dispatch.backend });
    const transfer = await page.evaluateHandle((base64) => {
      const data = new DataTransfer();
      data.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], "fifty.pdf"));
      return data;
    }, fs.readFileSync(batch).toString("base64"));
    await page.dispatchEvent("#dropzone", "drop", { dataTransfer: transfer });
    await waitForToast(page, /Loaded \d+-fifty\.pdf\./);
    assert.equal(await page.textContent("#printButtonText"), "Print 50 labels");
    await page.click("#pagesRangeButton");
    await page.fill("#pageRangeInput", "2-4,7");
    await page.waitForFunction(() => document.getElementById("pageRangeHint").textContent === "4 page(s)");
    await page.click("#copiesUpButton");
    assert.equal(await page.textContent("#printButtonText"), "Print 8 labels");
    await page.click("#printButton");
    assert.equal(await waitForToast(page, "Sent 4 page(s) to the printer."), false);

    const labels = path.join(sandbox.root, "batch-labels");
    fs.mkdirSync(labels);
    const received = await spooler.request(`labels ${labels}`);
    assert.equal(received.error, undefined, received.error);
    // The chosen pages in order, then the second copy of the set, each read from its label.
    assert.deepEqual(received.labels.map(({ width, rows }) => [width, rows]), Array(8).fill([812, 1218]));
    assert.deepEqual(received.labels.map((label) => barcodes(label.path)), [2, 3, 4, 7, 2, 3, 4, 7].map((n) => [itf(n)]));
    assert.deepEqual(errors, []);
    assert.deepEqual(outside, []);
  } finally {
    await context.close();
    assert.equal(await dispatch.stop(), 0, dispatch.stderr());
  }
});

test("a printer out of paper: the badge says so, Print stays usable, and the message after printing says what the labels wait for", async () => {
  assert.deepEqual(await spooler.request("state paper-out"), { state: "paper-out" });
  const dispatch = startUser("paper-out-user");
  const { context, outside } = await pageContext(browser);
  try {
    const { page, errors } = await openPage(context, { backend: dispatch.backend });
    assert.equal(await page.textContent("#bridgeBadgeText"), "Printer: Paper out");
    await dropSampleLabel(page);
    assert.equal(await page.isEnabled("#printButton"), true);

    await page.click("#printButton");
    assert.equal(await waitForToast(page, "Sent 1 label(s). The printer reports: paper out; they print once labels are loaded."), true);
    assert.equal(await page.textContent("#bridgeBadgeText"), "Printer: Paper out");
    await page.screenshot({ path: path.join(screenshotDir, "cups-en-1280x900-paper-out-printed.png") });

    await page.click("#languageButton");
    assert.equal(await page.textContent("#bridgeBadgeText"), "打印机：缺纸");
    await page.click("#printButton");
    assert.equal(await waitForToast(page, "已发送 1 张标签。打印机报告：缺纸；装入标签后即会打印。"), true);
    await page.screenshot({ path: path.join(screenshotDir, "cups-zh-1280x900-paper-out-printed.png") });

    // Both jobs reached the printer, which keeps them until labels are loaded.
    const labels = path.join(sandbox.root, "paper-out-labels");
    fs.mkdirSync(labels);
    const received = await spooler.request(`labels ${labels}`);
    assert.equal(received.error, undefined, received.error);
    assert.equal(received.labels.length, 2);
    assert.deepEqual(errors, []);
    assert.deepEqual(outside, []);
  } finally {
    await context.close();
    assert.equal(await dispatch.stop(), 0, dispatch.stderr());
    await spooler.request("state ready");
  }
});
