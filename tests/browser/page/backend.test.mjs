// The desktop page in Chromium against the real backend: a test-only bridge forwards every call
// of window.sorvaneInvoke to sorvane-desk-dispatch (the same dispatch the window calls), which
// runs with a private HOME and fake CUPS tools (lpstat, lp, xdg-open) first on its PATH.
//
//   node backend.test.mjs SORVANE_DESK_DISPATCH SCREENSHOT_DIR FIXTURES_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  launchChromium, multiPagePdf, openPage, options, pageContext, privateRoot, sanitizerEnv, startDispatch, waitFor, waitForToast,
} from "./harness.mjs";

const [dispatchPath, screenshotDir, fixturesDir] = process.argv.slice(2);
if (!dispatchPath || !screenshotDir || !fixturesDir) {
  console.error("usage: node backend.test.mjs SORVANE_DESK_DISPATCH SCREENSHOT_DIR FIXTURES_DIR");
  process.exit(2);
}
fs.mkdirSync(screenshotDir, { recursive: true });

const THREE_PAGES = multiPagePdf(3);
const LABEL_PDF = fs.readFileSync(path.join(fixturesDir, "label_4x6.pdf"));

// The fake tools read what they answer from files in $SORVANE_FAKE_CUPS:
//   devices        the text of `lpstat -v` (missing: no queues at all, as Linux CUPS says it)
//   status-QUEUE   the text of `lpstat -l -p QUEUE` (missing: idle and enabled)
//   lp-fails       when present, lp fails with its content on standard error
// and record lp's arguments and payload (jobs/N.args, jobs/N.zpl) and xdg-open's argument.
const FAKE_TOOLS = {
  lpstat: `#!/bin/sh
state="$SORVANE_FAKE_CUPS"
case "$1" in
  -v)
    if [ -f "$state/devices" ]; then /bin/cat "$state/devices"; exit 0; fi
    echo "lpstat: No destinations added." >&2
    exit 1 ;;
  -l)
    if [ -f "$state/status-$3" ]; then /bin/cat "$state/status-$3"; exit 0; fi
    echo "printer $3 is idle.  enabled since Mon 14 Dec 2026 09:00:00 UTC"
    echo "	Alerts: none" ;;
esac
`,
  lp: `#!/bin/sh
state="$SORVANE_FAKE_CUPS"
if [ -f "$state/lp-fails" ]; then /bin/cat "$state/lp-fails" >&2; exit 1; fi
/bin/mkdir -p "$state/jobs"
n=$(/bin/ls "$state/jobs" | /usr/bin/wc -l)
echo "$@" > "$state/jobs/$n.args"
for last; do :; done
/bin/cp "$last" "$state/jobs/$n.zpl"
echo "request id is ZD421-$n (1 file(s))"
`,
  "xdg-open": `#!/bin/sh
echo "$1" >> "$SORVANE_FAKE_CUPS/opened"
`,
};

let sandbox;
let browser;

before(async () => {
  sandbox = privateRoot("sorvane-page-backend-");
  browser = await launchChromium(sandbox.env);
});

after(async () => {
  if (browser) await browser.close();
  sandbox?.cleanup();
});

let worlds = 0;

// One user's machine: a HOME with optional settings, fake CUPS state and the tools.
function world({ devices, statuses = {}, settings } = {}) {
  worlds += 1;
  const root = path.join(sandbox.root, `world-${worlds}`);
  const home = path.join(root, "home");
  const bin = path.join(root, "bin");
  const cups = path.join(root, "cups");
  const tmp = path.join(root, "tmp");
  for (const dir of [home, bin, cups, tmp]) fs.mkdirSync(dir, { recursive: true });
  for (const [name, body] of Object.entries(FAKE_TOOLS)) fs.writeFileSync(path.join(bin, name), body, { mode: 0o755 });
  if (devices !== undefined) fs.writeFileSync(path.join(cups, "devices"), devices);
  for (const [queue, text] of Object.entries(statuses)) fs.writeFileSync(path.join(cups, `status-${queue}`), text);
  if (settings) {
    fs.mkdirSync(path.join(home, ".config", "sorvane"), { recursive: true });
    fs.writeFileSync(path.join(home, ".config", "sorvane", "settings.json"), `${JSON.stringify(settings, null, 2)}\n`);
  }
  const env = {
    ...sanitizerEnv(),
    PATH: `${bin}:/usr/bin:/bin`,
    HOME: home,
    TMPDIR: tmp,
    LANG: "C.UTF-8",
    SORVANE_FAKE_CUPS: cups,
  };
  return { root, home, cups, env };
}

async function withRealBackend(machine, check, { viewport, locale = "en-US", choose } = {}) {
  const dispatch = startDispatch(dispatchPath, choose ? { ...machine.env, SORVANE_TEST_CHOOSE: choose } : machine.env);
  const { context, outside } = await pageContext(browser, { viewport, locale });
  try {
    const { page, errors } = await openPage(context, { backend: dispatch.backend });
    await check(page, dispatch, context);
    assert.deepEqual(errors, [], "errors in the page");
    assert.deepEqual(outside, [], "requests beyond the page's assets");
  } finally {
    await context.close();
    assert.equal(await dispatch.stop(), 0, dispatch.stderr());
  }
}

function drop(page, name, bytes) {
  return page.evaluateHandle(([fileName, base64]) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], fileName));
    return transfer;
  }, [name, Buffer.from(bytes).toString("base64")]).then((transfer) => page.dispatchEvent("#dropzone", "drop", { dataTransfer: transfer }));
}

// The last error the backend answered: what the toast must show, byte for byte.
// A hidden toast keeps its error class, so only a shown one counts as the next error.
function errorShown(page) {
  return page.waitForFunction(() => {
    const node = document.getElementById("toast");
    return !node.classList.contains("hidden") && node.classList.contains("is-error");
  });
}

function lastError(dispatch) {
  const errors = dispatch.replies.filter((reply) => Object.hasOwn(reply, "error"));
  assert.ok(errors.length > 0, "the backend answered no error");
  return errors.at(-1).error;
}

const TWO_QUEUES = "device for ZD421: usb://Zebra/ZD421?serial=42\ndevice for Office: usb://HP/LaserJet\n";
const REMEMBER = (printer, label = "4x6", custom = []) => ({ customLabelSizes: custom, lastLabelSize: label, lastPrinter: printer });

test("start: registration, the printer list and the remembered choices come from the backend", async () => {
  const machine = world({ devices: TWO_QUEUES, settings: REMEMBER("ZD421", "2x1") });
  await withRealBackend(machine, async (page) => {
    assert.equal(await page.textContent("#servicePrimary"), "Local helper is ready.");
    assert.match(await page.textContent("#serviceSecondary"), /^Extension IDs: [1-9]\d*$/);
    assert.equal(await page.$eval("#serviceDot", (dot) => getComputedStyle(dot).backgroundColor), "rgb(34, 197, 94)");
    assert.ok(fs.existsSync(path.join(machine.home, ".tq418-bridge", "native_host_launcher.sh")));

    const printers = await options(page, "#printerSelect");
    assert.deepEqual(printers.entries.map(([value]) => value).sort(), ["Auto", "Office", "ZD421"]);
    assert.equal(printers.entries[0][0], "Auto");
    assert.equal(printers.value, "ZD421");
    const labels = await options(page, "#labelSelect");
    assert.deepEqual(labels.entries[labels.selectedIndex], ["2x1", "2 × 1 in"]);
    assert.equal(await page.textContent("#bridgeBadgeText"), "Printer: Ready");
    // The devices offered for the driver come from the same listing.
    assert.ok((await options(page, "#driverDeviceSelect")).entries.some(([value]) => value === "usb://Zebra/ZD421?serial=42"));
    await page.screenshot({ path: path.join(screenshotDir, "backend-en-1280x900-start.png") });
  });
});

test("the printer badge in each printer state", async () => {
  const cases = [
    { name: "ready", devices: TWO_QUEUES, printer: "ZD421", statuses: {},
      badge: "Printer: Ready", warning: false },
    { name: "not found: no queues", devices: undefined, printer: "Auto", statuses: {},
      badge: "Printer: Not connected", warning: true, none: true },
    { name: "not ready: Auto among two", devices: TWO_QUEUES, printer: "Auto", statuses: {},
      badge: "Printer: Select printer", warning: true },
    { name: "not ready: a queue that is gone", devices: TWO_QUEUES, printer: "Gone", statuses: {},
      badge: "Printer: Check status", warning: true },
    { name: "warning: connected but disabled", devices: TWO_QUEUES, printer: "ZD421",
      statuses: { ZD421: "printer ZD421 is idle.  disabled since Mon 14 Dec 2026 09:00:00 UTC -\n\tpaused\n" },
      badge: "Printer: Check status", warning: true },
    { name: "warning: unreachable", devices: TWO_QUEUES, printer: "Office",
      statuses: { Office: "printer Office is idle.  enabled since Mon 14 Dec 2026\n\tUnable to connect to printer; will retry in 30 seconds...\n" },
      badge: "Printer: Check status", warning: true },
  ];
  for (const c of cases) {
    const machine = world({ devices: c.devices, statuses: c.statuses, settings: REMEMBER(c.printer) });
    await withRealBackend(machine, async (page) => {
      assert.equal(await page.textContent("#bridgeBadgeText"), c.badge, c.name);
      assert.equal(await page.$eval("#bridgeBadge", (badge) => badge.classList.contains("bridge-badge--warning")), c.warning, c.name);
      if (c.none) {
        assert.deepEqual((await options(page, "#printerSelect")).entries, [["Auto", "Auto"], ["__none__", "No printers found"]], c.name);
      }
    });
  }
});

test("choosing a printer stores it and re-checks it", async () => {
  const machine = world({
    devices: TWO_QUEUES,
    statuses: { Office: "printer Office disabled since Mon 14 Dec 2026 -\n\tpaused\n" },
    settings: REMEMBER("Auto"),
  });
  await withRealBackend(machine, async (page) => {
    assert.equal(await page.textContent("#bridgeBadgeText"), "Printer: Select printer");
    await page.selectOption("#printerSelect", "ZD421");
    await page.waitForFunction(() => document.getElementById("bridgeBadgeText").textContent === "Printer: Ready");
    const stored = () => JSON.parse(fs.readFileSync(path.join(machine.home, ".config", "sorvane", "settings.json"), "utf8"));
    assert.equal(stored().lastPrinter, "ZD421");
    await page.selectOption("#printerSelect", "Office");
    await page.waitForFunction(() => document.getElementById("bridgeBadgeText").textContent === "Printer: Check status");
    assert.equal(stored().lastPrinter, "Office");
  });
});

test("a dropped 3-page PDF opens, and the pages turn with the buttons and the arrow keys", async () => {
  const machine = world({ devices: TWO_QUEUES, settings: REMEMBER("ZD421") });
  await withRealBackend(machine, async (page) => {
    await drop(page, "three.pdf", THREE_PAGES);
    // The document is the stored copy in the preview cache: {millis}-three.pdf.
    assert.equal(await waitForToast(page, /Loaded \d+-three\.pdf\./), false);
    assert.match(await page.textContent("#fileName"), /^\d+-three\.pdf$/);
    assert.equal(await page.textContent("#fileMeta"), "Page 1 of 3 · Poppler");
    assert.equal(await page.textContent("#pageIndicator"), "1 / 3");
    const cache = path.join(machine.home, ".cache", "sorvane");
    assert.deepEqual(fs.readdirSync(cache).map((name) => name.replace(/^\d+-/, "")), ["three.pdf"]);
    assert.deepEqual(fs.readFileSync(path.join(cache, fs.readdirSync(cache)[0])), THREE_PAGES);

    const image = () => page.$eval("#previewImage", (img) => ({ src: img.getAttribute("src"), width: img.naturalWidth, height: img.naturalHeight }));
    await page.waitForFunction(() => document.getElementById("previewImage").naturalWidth > 0);
    const first = await image();
    assert.ok(first.src.startsWith("data:image/png;base64,"));
    // A 4 x 6 in page inside 1200 x 1600 keeps its 2:3 shape.
    assert.ok(Math.abs(first.width / first.height - 2 / 3) < 0.01, `${first.width} x ${first.height}`);

    await page.keyboard.press("ArrowRight");
    await waitForToast(page, "Switched to page 2.");
    assert.equal(await page.textContent("#pageIndicator"), "2 / 3");
    const second = await image();
    assert.notEqual(second.src, first.src);

    await page.click("#nextPageButton");
    await waitForToast(page, "Switched to page 3.");
    assert.equal(await page.textContent("#fileMeta"), "Page 3 of 3 · Poppler");
    assert.equal(await page.isDisabled("#nextPageButton"), true);

    await page.keyboard.press("ArrowLeft");
    await waitForToast(page, "Switched to page 2.");
    assert.equal((await image()).src, second.src);
    await page.screenshot({ path: path.join(screenshotDir, "backend-en-1280x900-page2.png") });
  });
});

test("the open dialog's file is previewed", async () => {
  const machine = world({ devices: TWO_QUEUES, settings: REMEMBER("ZD421") });
  const chosen = path.join(machine.root, "label_4x6.pdf");
  fs.writeFileSync(chosen, LABEL_PDF);
  await withRealBackend(machine, async (page) => {
    await page.click("#openPdfButton");
    assert.equal(await waitForToast(page, "Loaded label_4x6.pdf."), false);
    assert.equal(await page.textContent("#pageIndicator"), "1 / 1");
    assert.equal(await page.isEnabled("#printButton"), true);
  }, { choose: chosen });
});

test("a custom size is saved and offered again after a reload", async () => {
  const machine = world({ devices: TWO_QUEUES, settings: REMEMBER("ZD421") });
  await withRealBackend(machine, async (page) => {
    await page.click("#advancedTitle");
    await page.fill("#customLabelInput", "2.5 x 1.5");
    await page.click("#saveCustomLabelButton");
    assert.equal(await waitForToast(page, "Saved size 2.5x1.5."), false);
    const labels = await options(page, "#labelSelect");
    assert.deepEqual(labels.entries.at(-1), ["2.5x1.5", "2.5x1.5"]);
    assert.equal(labels.value, "2.5x1.5");
    const stored = JSON.parse(fs.readFileSync(path.join(machine.home, ".config", "sorvane", "settings.json"), "utf8"));
    assert.deepEqual(stored, { customLabelSizes: ["2.5x1.5"], lastLabelSize: "2.5x1.5", lastPrinter: "ZD421" });

    await page.reload();
    await page.waitForFunction(() => document.getElementById("labelSelect").value === "2.5x1.5");
    assert.deepEqual((await options(page, "#labelSelect")).entries.at(-1), ["2.5x1.5", "2.5x1.5"]);

    // A built-in size adds nothing.
    await page.click("#advancedTitle");
    await page.fill("#customLabelInput", "4X8 in");
    await page.click("#saveCustomLabelButton");
    await waitForToast(page, "Saved size 4x8.");
    assert.equal((await options(page, "#labelSelect")).entries.length, 8);
  });
});

test("printing hands the backend's ZPL to lp and remembers the choices", async () => {
  const machine = world({ devices: TWO_QUEUES, settings: REMEMBER("ZD421") });
  await withRealBackend(machine, async (page) => {
    await drop(page, "three.pdf", THREE_PAGES);
    await waitForToast(page, /Loaded \d+-three\.pdf\./);
    await page.selectOption("#labelSelect", "4x6");
    await page.click("#copiesUpButton");
    await page.click("#printButton");
    assert.equal(await waitForToast(page, "Sent 3 page(s) to the printer."), false);
    const jobs = path.join(machine.cups, "jobs");
    assert.match(fs.readFileSync(path.join(jobs, "0.args"), "utf8"), /^-d ZD421 -n 2 -o raw \S+\n$/);
    const zpl = fs.readFileSync(path.join(jobs, "0.zpl"), "latin1");
    assert.equal(zpl.match(/\^XA/g)?.length, 3);
    assert.equal(zpl.match(/\^XZ/g)?.length, 3);
    const stored = JSON.parse(fs.readFileSync(path.join(machine.home, ".config", "sorvane", "settings.json"), "utf8"));
    assert.deepEqual(stored, { customLabelSizes: [], lastLabelSize: "4x6", lastPrinter: "ZD421" });
    assert.match(fs.readFileSync(path.join(machine.home, ".local", "state", "sorvane", "sorvane-app.log"), "utf8"), /print sent successfully\n$/);
  });
});

test("failures show the backend's own message", async () => {
  const machine = world({ devices: TWO_QUEUES, settings: REMEMBER("ZD421") });
  await withRealBackend(machine, async (page, dispatch) => {
    const cases = [
      ["text that is no data URL", "notes.txt", "just some words",
        "This file is not supported. Use PDF, GIF, PNG, JPG, TIFF, or TXT containing data:image base64."],
      ["data URL without base64", "label.txt", "data:image/png,abcd", "The TXT image data URL must be base64 encoded."],
      ["data URL without comma", "label.txt", "data:image/png;base64", "The TXT image data URL is missing its base64 payload."],
      ["data URL with a bad payload", "label.txt", "data:image/png;base64,@@@", "The TXT image payload is not valid base64."],
      ["damaged PDF", "broken.pdf", fs.readFileSync(path.join(fixturesDir, "bad_truncated.pdf")), null],
    ];
    for (const [name, fileName, content, message] of cases) {
      await drop(page, fileName, Buffer.from(content));
      await errorShown(page);
      const expected = message ?? lastError(dispatch);
      assert.equal(lastError(dispatch), expected, name);
      assert.equal(await waitForToast(page, expected), true, name);
      await page.evaluate(() => document.getElementById("toast").classList.add("hidden"));
    }
    assert.equal(await page.isVisible("#previewEmptyState"), true);

    await page.click("#advancedTitle");
    await page.fill("#customLabelInput", "four by six");
    await page.click("#saveCustomLabelButton");
    await errorShown(page);
    assert.equal(await waitForToast(page, lastError(dispatch)), true);

    // lp refuses: its words reach the user through the backend's message.
    await drop(page, "label.pdf", LABEL_PDF);
    await waitForToast(page, /Loaded \d+-label\.pdf\./);
    fs.writeFileSync(path.join(machine.cups, "lp-fails"), "lp: The printer or class does not exist.");
    await page.click("#printButton");
    await errorShown(page);
    const refused = lastError(dispatch);
    assert.match(refused, /lp: The printer or class does not exist\./);
    assert.equal(await waitForToast(page, refused), true);

    // The cache file is gone: the print names the missing path.
    fs.rmSync(path.join(machine.home, ".cache", "sorvane"), { recursive: true });
    fs.rmSync(path.join(machine.cups, "lp-fails"));
    await page.evaluate(() => document.getElementById("toast").classList.add("hidden"));
    await page.click("#printButton");
    await errorShown(page);
    assert.match(lastError(dispatch), /label\.pdf/);
    assert.equal(await waitForToast(page, lastError(dispatch)), true);
  });
});

test("help goes through the backend to xdg-open", async () => {
  const machine = world({ devices: TWO_QUEUES, settings: REMEMBER("ZD421") });
  await withRealBackend(machine, async (page) => {
    await page.click('[data-nav="help"]');
    assert.equal(await waitForToast(page, "Opened the help page."), false);
    assert.equal(fs.readFileSync(path.join(machine.cups, "opened"), "utf8"), "https://sorvane.com/help\n");
  });
});

test("the real backend at the three widths in Chinese", async () => {
  for (const [width, height] of [[1280, 900], [1000, 800], [760, 600]]) {
    const machine = world({ devices: TWO_QUEUES, settings: REMEMBER("ZD421") });
    await withRealBackend(machine, async (page) => {
      await drop(page, "three.pdf", THREE_PAGES);
      await waitForToast(page, /已载入 \d+-three\.pdf。/);
      assert.equal(await page.textContent("#fileMeta"), "第 1 / 3 页 · Poppler");
      await page.evaluate(() => document.getElementById("toast").classList.add("hidden"));
      await page.screenshot({ path: path.join(screenshotDir, `backend-zh-${width}x${height}-document.png`) });
    }, { viewport: { width, height }, locale: "zh-CN" });
  }
});

// The preview image's pixels as the page holds them: size and how many are dark.
function picture(page) {
  return page.$eval("#previewImage", async (image) => {
    if (!image.complete || image.naturalWidth === 0) await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(image, 0, 0);
    const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
    let dark = 0;
    let grey = 0;
    const rows = [];
    for (let i = 0; i < data.length; i += 4) {
      if (data[i] < 128) dark += 1;
      if (data[i] !== 0 && data[i] !== 255) grey += 1;
    }
    // Which quarter holds most of the dark pixels: where the picture's weight sits.
    for (let y = 0; y < 2; y += 1) {
      for (let x = 0; x < 2; x += 1) {
        let n = 0;
        for (let py = (y * canvas.height) >> 1; py < ((y + 1) * canvas.height) >> 1; py += 1) {
          for (let px = (x * canvas.width) >> 1; px < ((x + 1) * canvas.width) >> 1; px += 1) {
            if (data[(py * canvas.width + px) * 4] < 128) n += 1;
          }
        }
        rows.push(n);
      }
    }
    return { width: canvas.width, height: canvas.height, dark, grey, quarters: rows, src: image.src };
  });
}

async function waitForInfo(page, text) {
  await page.waitForFunction((expected) => document.getElementById("labelPreviewInfo").textContent === expected, text);
}

test("the print button counts labels, a typed range is checked with its reason, and above 20 labels it asks once", async () => {
  const machine = world({ devices: TWO_QUEUES, settings: REMEMBER("ZD421") });
  await withRealBackend(machine, async (page) => {
    await drop(page, "three.pdf", THREE_PAGES);
    await waitForToast(page, /Loaded \d+-three\.pdf\./);
    const button = () => page.textContent("#printButtonText");
    assert.equal(await button(), "Print 3 labels");
    await page.click("#pagesCurrentButton");
    assert.equal(await button(), "Print 1 label");
    await page.click("#copiesUpButton");
    assert.equal(await button(), "Print 2 labels");

    await page.click("#pagesRangeButton");
    const cases = [
      { typed: "1-2", hint: "2 page(s)", button: "Print 4 labels", error: false },
      { typed: "2-5", hint: "Page 4 is outside this PDF.", button: "Print Label", error: true },
      { typed: "3-1", hint: "Page range start must be before the end.", button: "Print Label", error: true },
      { typed: "1,", hint: "Page range has an empty section.", button: "Print Label", error: true },
      { typed: "1,3", hint: "2 page(s)", button: "Print 4 labels", error: false },
    ];
    for (const c of cases) {
      await page.fill("#pageRangeInput", c.typed);
      await page.waitForFunction((hint) => document.getElementById("pageRangeHint").textContent === hint, c.hint);
      assert.equal(await button(), c.button, c.typed);
      assert.equal(await page.isDisabled("#printButton"), c.error, c.typed);
      assert.equal(await page.$eval("#pageRangeHint", (hint) => hint.classList.contains("is-error")), c.error, c.typed);
    }

    // Eleven copies of two pages: 22 labels, one question per click; no answers no print.
    for (let i = 0; i < 9; i += 1) await page.click("#copiesUpButton");
    assert.equal(await button(), "Print 22 labels");
    const asked = [];
    let answer = false;
    page.on("dialog", (dialog) => {
      asked.push([dialog.type(), dialog.message()]);
      if (answer) dialog.accept(); else dialog.dismiss();
    });
    await page.click("#printButton");
    await page.waitForFunction(() => !document.getElementById("printButton").disabled);
    assert.deepEqual(asked, [["confirm", "This prints 22 labels (2 pages × 11 copies). Go on?"]]);
    assert.equal(fs.existsSync(path.join(machine.cups, "jobs")), false);

    answer = true;
    await page.click("#printButton");
    assert.equal(await waitForToast(page, "Sent 2 page(s) to the printer."), false);
    assert.equal(asked.length, 2);
    assert.match(fs.readFileSync(path.join(machine.cups, "jobs", "0.args"), "utf8"), /-n 11 /);
    const zpl = fs.readFileSync(path.join(machine.cups, "jobs", "0.zpl"), "utf8");
    assert.equal(zpl.split("^XA").length - 1, 2);
  });
});

test("the label preview: as it prints, redrawn for size, resolution and turn, sizes typed in mm", async () => {
  const machine = world({ devices: TWO_QUEUES, settings: REMEMBER("ZD421") });
  await withRealBackend(machine, async (page) => {
    await drop(page, "label.pdf", LABEL_PDF);
    await waitForToast(page, /Loaded \d+-label\.pdf\./);
    const whole = await picture(page);
    await page.click("#previewLabelButton");
    await waitForInfo(page, "812 × 1218 dots · 4 × 6 in · 203 dpi");
    const label = await picture(page);
    assert.deepEqual([label.width, label.height, label.grey], [812, 1218, 0]);
    assert.notEqual(label.src, whole.src);
    assert.ok(label.dark > 0);

    // Another size: redrawn at that size, the page fitted into it.
    await page.selectOption("#labelSelect", "2x1");
    await waitForInfo(page, "406 × 203 dots · 2 × 1 in · 203 dpi");
    const small = await picture(page);
    assert.deepEqual([small.width, small.height, small.grey], [406, 203, 0]);
    assert.ok(small.dark > 0 && small.dark < label.dark, `${small.dark} dark dots on 2x1, ${label.dark} on 4x6`);

    await page.click("#dpi300Button");
    await waitForInfo(page, "600 × 300 dots · 2 × 1 in · 300 dpi");
    await page.click("#dpi203Button");
    await page.selectOption("#labelSelect", "4x6");
    await waitForInfo(page, "812 × 1218 dots · 4 × 6 in · 203 dpi");

    // Upside down: the same dots, their weight in the opposite quarters.
    await page.click("#advancedTitle");
    await page.selectOption("#rotateSelect", "180");
    await page.waitForFunction((before) => document.getElementById("previewImage").src !== before, label.src);
    const turned = await picture(page);
    assert.deepEqual([turned.width, turned.height], [812, 1218]);
    assert.ok(Math.abs(turned.dark - label.dark) <= label.dark / 100, `${turned.dark} against ${label.dark}`);
    assert.deepEqual([...turned.quarters].reverse(), label.quarters);
    const stored = () => JSON.parse(fs.readFileSync(path.join(machine.home, ".config", "sorvane", "settings.json"), "utf8"));
    await waitFor(() => stored().rotate === "180", "the turn in the settings");
    await page.selectOption("#rotateSelect", "auto");
    await page.waitForFunction((before) => document.getElementById("previewImage").src === before, label.src);

    // A size in millimetres: read as it is typed, saved in inches, previewed at its size.
    await page.fill("#customLabelInput", "100x150mm");
    await page.waitForFunction(() => document.getElementById("customSizeHint").textContent === "= 3.937 × 5.906 in");
    await page.fill("#customLabelInput", "100 by 150mm");
    await page.waitForFunction(() => document.getElementById("customSizeHint").textContent === "Label size must look like 4x6.");
    assert.equal(await page.$eval("#customSizeHint", (hint) => hint.classList.contains("is-error")), true);
    await page.fill("#customLabelInput", "100x150mm");
    await page.waitForFunction(() => document.getElementById("customSizeHint").textContent === "= 3.937 × 5.906 in");
    await page.click("#saveCustomLabelButton");
    assert.equal(await waitForToast(page, "Saved size 3.937008x5.905512."), false);
    await waitForInfo(page, "799 × 1199 dots · 3.936 × 5.906 in · 203 dpi");
    assert.equal(stored().lastLabelSize, "3.937008x5.905512");
  });
});

test("the printer list is read afresh on its button and when the window comes back", async () => {
  const machine = world({ devices: TWO_QUEUES, settings: REMEMBER("ZD421") });
  await withRealBackend(machine, async (page) => {
    // In the order the backend lists them: compared as sets.
    const listed = async () => (await options(page, "#printerSelect")).entries.map(([value]) => value).sort();
    assert.deepEqual(await listed(), ["Auto", "Office", "ZD421"]);

    // The chosen printer is unplugged: it drops out and the user is told, nothing else chosen.
    fs.writeFileSync(path.join(machine.cups, "devices"), "device for Office: usb://HP/LaserJet\n");
    await page.click("#refreshPrintersButton");
    assert.equal(await waitForToast(page, "Printer ZD421 is no longer listed. Choose another printer or reconnect it."), true);
    assert.deepEqual(await listed(), ["Auto", "Office"]);
    assert.notEqual((await options(page, "#printerSelect")).value, "Office");

    // A new printer appears while the window is elsewhere; coming back lists it. Focus that
    // comes back at once (a list's popup) is no time away: asked again until it counts.
    fs.writeFileSync(path.join(machine.cups, "devices"), `${TWO_QUEUES}device for Shipping: usb://Zebra/ZT411\n`);
    await page.evaluate(() => globalThis.dispatchEvent(new Event("blur")));
    await waitFor(async () => {
      await page.evaluate(() => globalThis.dispatchEvent(new Event("focus")));
      return (await listed()).includes("Shipping");
    }, "the list read when the window came back", { interval: 200 });
    assert.deepEqual(await listed(), ["Auto", "Office", "Shipping", "ZD421"]);
    assert.equal((await options(page, "#printerSelect")).value, "ZD421");
  });
});

test("the label preview in both languages at 1280 and 760 wide", async () => {
  for (const [locale, code] of [["en-US", "en"], ["zh-CN", "zh"]]) {
    for (const [width, height] of [[1280, 900], [760, 600]]) {
      const machine = world({ devices: TWO_QUEUES, settings: REMEMBER("ZD421") });
      await withRealBackend(machine, async (page) => {
        await drop(page, "label.pdf", LABEL_PDF);
        await page.waitForFunction(() => !document.getElementById("previewLoadedState").classList.contains("hidden"));
        await page.click("#previewLabelButton");
        await waitForInfo(page, code === "en" ? "812 × 1218 dots · 4 × 6 in · 203 dpi" : "812 × 1218 点 · 4 × 6 英寸 · 203 dpi");
        await page.evaluate(() => document.getElementById("toast").classList.add("hidden"));
        await page.screenshot({ path: path.join(screenshotDir, `label-preview-${code}-${width}x${height}.png`) });
      }, { viewport: { width, height }, locale });
    }
  }
});
