// The desktop page's flows in a real browser against a scripted backend: a test bridge stands in
// for the window's window.sorvaneInvoke and answers from node, recording every call, so each
// flow's arguments, busy marks, redraws and toasts can be checked one by one.
//
//   node flows.test.mjs SCREENSHOT_DIR FIXTURES_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  launchChromium, openPage, options, pageContext, privateRoot, toast, waitFor, waitForStartUp, waitForToast,
} from "./harness.mjs";

const [screenshotDir = path.resolve("page-screenshots"), fixturesDir] = process.argv.slice(2);
if (!fixturesDir) {
  console.error("usage: node flows.test.mjs SCREENSHOT_DIR FIXTURES_DIR");
  process.exit(2);
}
fs.mkdirSync(screenshotDir, { recursive: true });

const GIF = fs.readFileSync(path.join(fixturesDir, "carrier_landscape.gif"));
const PREVIEW_URL = `data:image/gif;base64,${GIF.toString("base64")}`;
const PDF_BYTES = fs.readFileSync(path.join(fixturesDir, "label_4x6.pdf"));

let sandbox;
let browser;

before(async () => {
  sandbox = privateRoot("sorvane-page-flows-");
  browser = await launchChromium(sandbox.env);
});

after(async () => {
  if (browser) await browser.close();
  sandbox?.cleanup();
});

function snapshot({ printers, status, settings, selectedPrinter = "Auto", helper } = {}) {
  return {
    helper: helper ?? { ready: true, detail: "Registered native bridge for 1 extension ID(s).", extensionCount: 1 },
    printers: printers ?? [
      { name: "Office", device: "ipp://127.0.0.1:1/ipp/print", isZebraLike: false },
      { name: "ZD421", device: "usb://Zebra/ZD421", isZebraLike: true },
    ],
    printerStatus: status ?? { ready: true, selected: selectedPrinter, resolved: "ZD421", state: "connected", detail: "ok" },
    settings: settings ?? { customLabelSizes: [], lastLabelSize: "4x6", lastPrinter: "Auto" },
    pdfBackend: "macOS PDFKit",
    selectedPrinter,
  };
}

function payload(pageIndex, pageCount = 3, fileName = "three.pdf") {
  return {
    path: `/home/u/.cache/sorvane/1-${fileName}`,
    fileName,
    pageCount,
    currentPageIndex: pageIndex,
    previewDataUrl: PREVIEW_URL,
    backend: "macOS PDFKit",
  };
}

const DRIVER_MISSING = {
  queueName: "Sorvane_TQ418", queueInstalled: false, device: null, filterInstalled: false,
  filterPath: "/usr/lib/cups/filter/sorvane-filter", ppdInstalled: false,
  ppdPath: "/usr/share/ppd/sorvane/Sorvane_TQ418.ppd", bundledFilterPath: "/opt/sorvane-filter", bundledFilterReady: true,
};

// A backend answering from `handlers` (command -> function of the arguments; a throw is the
// backend's error message); every call is recorded in `calls` as [command, args].
function scripted(handlers = {}) {
  const calls = [];
  const all = {
    bootstrap_state: () => snapshot(),
    refresh_environment: (args) => snapshot({ selectedPrinter: args.requestedPrinter ?? "Auto" }),
    save_preferences: (args) => ({ customLabelSizes: [], lastLabelSize: args.label, lastPrinter: args.printer }),
    get_driver_status: (args) => ({ ...DRIVER_MISSING, queueName: args.queueName }),
    choose_pdf: () => payload(0),
    import_pdf_data: (args) => payload(0, 1, args.filename),
    render_pdf_page: (args) => payload(Math.min(args.pageIndex, 2)),
    ...handlers,
  };
  const backend = async (command, args) => {
    calls.push([command, args]);
    if (!Object.hasOwn(all, command)) throw new Error(`Unknown command: ${command}`);
    return all[command](args);
  };
  const commands = () => calls.map(([command]) => command);
  return { calls, backend, commands, clear: () => calls.splice(0) };
}

// A promise the test resolves when it wants the backend to answer.
function gate() {
  let open;
  const opened = new Promise((resolve) => { open = resolve; });
  return { opened, open };
}

async function withBackend(handlers, check, settings = {}) {
  const fake = scripted(handlers);
  const { context, outside } = await pageContext(browser, settings);
  try {
    const { page, errors } = await openPage(context, {
      backend: fake.backend, waitForStart: settings.waitForStart ?? true, query: settings.query ?? "",
    });
    await check(page, fake);
    assert.deepEqual(errors, [], "errors in the page");
    assert.deepEqual(outside, [], "requests beyond the page's assets");
  } finally {
    await context.close();
  }
}

async function openDocument(page, fake) {
  await page.click("#openPdfButton");
  await waitForToast(page, "Loaded three.pdf.");
  fake.clear();
}

function dropFiles(page, files) {
  return page.evaluateHandle((list) => {
    const transfer = new DataTransfer();
    for (const { name, base64 } of list) transfer.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name));
    return transfer;
  }, files).then((transfer) => page.dispatchEvent("#dropzone", "drop", { dataTransfer: transfer }));
}

test("start: the snapshot, the remembered printer and size, then the driver status", async () => {
  const cases = [
    { name: "remembered printer listed", lastPrinter: "ZD421", lastLabelSize: "2x1", custom: [], printer: "ZD421", label: ["2x1", "2 × 1 in"] },
    { name: "remembered printer gone", lastPrinter: "Gone", lastLabelSize: "4x8", custom: [], printer: "Auto", label: ["4x8", "4 × 8 in"] },
    { name: "custom sizes after the built-in ones", lastPrinter: "Auto", lastLabelSize: "5x3", custom: ["5x3", "1.5 x 1 in"], printer: "Auto", label: ["5x3", "5x3"] },
    { name: "no remembered size", lastPrinter: "", lastLabelSize: "", custom: [], printer: "Auto", label: ["4x6", "4 × 6 in"] },
  ];
  for (const c of cases) {
    const settings = { customLabelSizes: c.custom, lastLabelSize: c.lastLabelSize, lastPrinter: c.lastPrinter };
    await withBackend({ bootstrap_state: () => snapshot({ settings, selectedPrinter: c.lastPrinter || "Auto" }) }, async (page, fake) => {
      assert.deepEqual(fake.calls, [["bootstrap_state", {}], ["get_driver_status", { queueName: "Sorvane_TQ418" }]], c.name);
      const printers = await options(page, "#printerSelect");
      assert.deepEqual(printers.entries, [["Auto", "Auto"], ["Office", "Office"], ["ZD421", "ZD421"]], c.name);
      assert.equal(printers.value, c.printer, c.name);
      const labels = await options(page, "#labelSelect");
      assert.deepEqual(labels.entries.slice(7).map(([value]) => value), c.custom.length ? ["5x3", "1.5x1"] : [], c.name);
      assert.deepEqual(labels.entries[labels.selectedIndex], c.label, c.name);
      assert.equal(await page.textContent("#serviceSecondary"), "Extension IDs: 1", c.name);
    });
  }
});

test("a failing start shows the backend's message and leaves the initial state", async () => {
  await withBackend({ bootstrap_state: () => { throw new Error("Could not resolve HOME."); } }, async (page, fake) => {
    assert.equal(await waitForToast(page, "Could not resolve HOME."), true);
    assert.deepEqual(fake.commands(), ["bootstrap_state"]);
    assert.deepEqual((await options(page, "#printerSelect")).entries, [["Auto", "Auto"], ["__none__", "No printers found"]]);
    assert.equal(await page.textContent("#bridgeBadgeText"), "Printer: Not connected");
    assert.equal(await page.textContent("#servicePrimary"), "Local helper needs attention.");
    assert.equal(await page.textContent("#serviceSecondary"), "Check native bridge registration");
    assert.equal(await page.$eval("#serviceDot", (dot) => getComputedStyle(dot).backgroundColor), "rgb(245, 158, 11)");
    assert.equal(await page.textContent("#driverStatusText"), "Checking driver status…");
  }, { waitForStart: false });
});

test("before the backend answers, the page shows the initial state", async () => {
  const answer = gate();
  await withBackend({ bootstrap_state: async () => { await answer.opened; return snapshot(); } }, async (page, fake) => {
    await waitFor(() => fake.calls.length === 1, "the start's first call");
    const shown = await page.evaluate(() => {
      const text = (id) => document.getElementById(id).textContent;
      const on = (id, name) => document.getElementById(id).classList.contains(name);
      const value = (id) => document.getElementById(id).value;
      const off = (id) => document.getElementById(id).disabled;
      return {
        lang: document.documentElement.lang,
        language: text("languageButton"),
        nav: [...document.querySelectorAll("[data-nav]")].filter((button) => button.classList.contains("is-active")).map((button) => button.dataset.nav),
        drawer: on("app", "drawer-open") || !on("drawerBackdrop", "hidden"),
        service: [text("servicePrimary"), text("serviceSecondary")],
        dot: getComputedStyle(document.getElementById("serviceDot")).backgroundColor,
        badge: [text("bridgeBadgeText"), on("bridgeBadge", "bridge-badge--warning")],
        empty: !on("previewEmptyState", "hidden") && on("previewLoadedState", "hidden"),
        pager: [text("pageIndicator"), off("prevPageButton"), off("nextPageButton")],
        zoom: text("zoomValueButton"),
        printers: [[...document.getElementById("printerSelect").options].map((option) => [option.value, option.textContent]), value("printerSelect")],
        labels: document.getElementById("labelSelect").options.length,
        dpi: [on("dpi203Button", "is-active"), on("dpi300Button", "is-active")],
        copies: text("copiesValue"),
        print: [text("printButtonText"), off("printButton"), text("printNote")],
        driver: [text("driverStatusText"), value("driverQueueInput"), off("installDriverButton"), off("uninstallDriverButton")],
        advanced: [value("thresholdInput"), value("darknessInput"), value("speedInput")],
        toastHidden: on("toast", "hidden"),
      };
    });
    assert.deepEqual(shown, {
      lang: "en",
      language: "中文/EN",
      nav: ["print"],
      drawer: false,
      service: ["Local helper needs attention.", "Check native bridge registration"],
      dot: "rgb(245, 158, 11)",
      badge: ["Printer: Not connected", true],
      empty: true,
      pager: ["1 / 1", true, true],
      zoom: "100%",
      printers: [[["Auto", "Auto"], ["__none__", "No printers found"]], "Auto"],
      labels: 0,
      dpi: [true, false],
      copies: "1",
      print: ["Print Label", true, "Open a label file, choose a printer and label size, then print."],
      driver: ["Checking driver status…", "Sorvane_TQ418", true, false],
      advanced: ["130", "15", "4"],
      toastHidden: true,
    });
    answer.open();
    await waitForStartUp(page);
    assert.deepEqual(fake.commands(), ["bootstrap_state", "get_driver_status"]);
  }, { waitForStart: false });
});

test("the printer badge and the print note follow the printer status", async () => {
  const office = [{ name: "Office", device: "ipp://127.0.0.1:1/ipp/print", isZebraLike: false }];
  const status = (ready, state, selected = "Office") => ({ ready, selected, resolved: ready ? selected : null, state, detail: "" });
  const cases = [
    { name: "ready", printers: office, status: status(true, "connected"), selected: "Office", badge: "Printer: Ready", warning: false, note: "Label file loaded. Ready to print.", print: true },
    { name: "no printers", printers: [], status: status(false, "not_found", "Auto"), selected: "Auto", badge: "Printer: Not connected", warning: true, note: "Select a printer", print: false },
    { name: "queue not found", printers: office, status: status(false, "not_found", "Gone"), selected: "Gone", badge: "Printer: Not connected", warning: true, note: "Select a printer", print: false },
    { name: "Auto not ready", printers: office, status: status(false, "not_ready", "Auto"), selected: "Auto", badge: "Printer: Select printer", warning: true, note: "Select a printer", print: false },
    { name: "named printer not ready", printers: office, status: status(false, "offline"), selected: "Office", badge: "Printer: Check status", warning: true, note: "Select a printer", print: false },
    // The printer's own report of a fault: the badge says it, Print stays usable (the printer
    // keeps the job until the paper is loaded).
    { name: "printer reports paper out", printers: office, status: { ...status(true, "connected"), printerReport: { answered: true, conditions: ["media-empty"], hasError: true, text: "paper out", textZh: "缺纸" } }, selected: "Office", badge: "Printer: Paper out", warning: true, note: "Label file loaded. Ready to print.", print: true },
    { name: "a warning only", printers: office, status: { ...status(true, "connected"), printerReport: { answered: true, conditions: ["media-low"], hasError: false, text: "labels running low", textZh: "标签即将用完" } }, selected: "Office", badge: "Printer: Ready", warning: false, note: "Label file loaded. Ready to print.", print: true },
    // Ready although the list is empty: the badge says ready, but printing needs a listed printer.
    { name: "ready without list", printers: [], status: status(true, "connected"), selected: "Office", badge: "Printer: Ready", warning: true, note: "Select a printer", print: true },
  ];
  for (const c of cases) {
    const settings = { customLabelSizes: [], lastLabelSize: "4x6", lastPrinter: c.selected };
    const state = () => snapshot({ printers: c.printers, status: c.status, selectedPrinter: c.selected, settings });
    await withBackend({ bootstrap_state: state }, async (page, fake) => {
      assert.equal(await page.textContent("#bridgeBadgeText"), c.badge, c.name);
      assert.equal(await page.$eval("#bridgeBadge", (badge) => badge.classList.contains("bridge-badge--warning")), c.warning, c.name);
      assert.equal(await page.textContent("#printNote"), "Open a label file, choose a printer and label size, then print.", c.name);
      await openDocument(page, fake);
      assert.equal(await page.textContent("#printNote"), c.note, c.name);
      assert.equal(await page.isEnabled("#printButton"), c.print, c.name);
    });
  }
});

test("a page reloaded after its web process ended says why, once", async () => {
  const cases = [
    { why: "memory", text: "The page ran out of memory and was reloaded." },
    { why: "crashed", text: "The page stopped unexpectedly and was reloaded." },
    { why: "ended", text: "The page was stopped and has been reloaded." },
  ];
  for (const c of cases) {
    await withBackend({}, async (page) => {
      assert.equal(await waitForToast(page, c.text), true, c.why);
      // The reason leaves the address, so a reload by hand does not say it again.
      assert.equal(new URL(page.url()).search, "", c.why);
    }, { query: `?webProcessEnded=${c.why}` });
  }
});

test("opening a document, a cancelled dialog, and the zoom starting over", async () => {
  let answer = payload(0);
  await withBackend({ choose_pdf: () => answer }, async (page, fake) => {
    await page.click("#zoomInButton");
    await page.click("#openPdfButton");
    assert.equal(await waitForToast(page, "Loaded three.pdf."), false);
    assert.deepEqual(fake.calls.at(-1), ["choose_pdf", {}]);
    assert.equal(await page.isHidden("#previewEmptyState"), true);
    assert.equal(await page.isVisible("#previewLoadedState"), true);
    assert.equal(await page.textContent("#fileName"), "three.pdf");
    assert.equal(await page.textContent("#fileMeta"), "Page 1 of 3 · Poppler");
    assert.equal(await page.textContent("#pageIndicator"), "1 / 3");
    assert.equal(await page.getAttribute("#previewImage", "src"), PREVIEW_URL);
    assert.equal(await page.textContent("#zoomValueButton"), "100%");
    assert.deepEqual([await page.isDisabled("#prevPageButton"), await page.isDisabled("#nextPageButton")], [true, false]);

    // The image is as wide as the canvas times the zoom.
    const widths = () => page.evaluate(() => {
      const canvas = document.querySelector(".preview-canvas");
      const style = getComputedStyle(canvas);
      return [document.getElementById("previewImage").getBoundingClientRect().width,
              canvas.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)];
    });
    let [image, canvas] = await widths();
    assert.ok(Math.abs(image - canvas) < 1, `${image} vs ${canvas}`);
    await page.click("#zoomOutButton");
    [image, canvas] = await widths();
    assert.ok(Math.abs(image - canvas * 0.9) < 1, `${image} vs ${canvas}`);
    await page.screenshot({ path: path.join(screenshotDir, "flows-en-1280x900-document.png") });

    answer = null;
    fake.clear();
    await page.click("#openPdfButton");
    await page.waitForFunction(() => !document.getElementById("printButton").disabled);
    assert.deepEqual(fake.commands(), ["choose_pdf"]);
    assert.equal(await page.textContent("#fileName"), "three.pdf");
    assert.equal(await page.textContent("#zoomValueButton"), "90%");
  });
});

test("paging with the buttons and the arrow keys", async () => {
  await withBackend({}, async (page, fake) => {
    await openDocument(page, fake);
    await page.keyboard.press("ArrowRight");
    assert.equal(await waitForToast(page, "Switched to page 2."), false);
    assert.deepEqual(fake.calls, [["render_pdf_page", { path: "/home/u/.cache/sorvane/1-three.pdf", pageIndex: 1 }]]);
    assert.equal(await page.textContent("#pageIndicator"), "2 / 3");
    assert.equal(await page.textContent("#fileMeta"), "Page 2 of 3 · Poppler");

    await page.click("#nextPageButton");
    await waitForToast(page, "Switched to page 3.");
    assert.equal(await page.isDisabled("#nextPageButton"), true);
    // The last page: the right arrow sends nothing.
    fake.clear();
    await page.keyboard.press("ArrowRight");
    await page.click("#prevPageButton");
    await waitForToast(page, "Switched to page 2.");
    assert.deepEqual(fake.calls.map(([command, args]) => [command, args.pageIndex]), [["render_pdf_page", 1]]);

    // Keys typed into a field belong to the field.
    fake.clear();
    await page.click("#advancedTitle");
    await page.focus("#customLabelInput");
    await page.keyboard.press("ArrowLeft");
    await page.focus("#labelSelect");
    await page.keyboard.press("ArrowRight");
    assert.deepEqual(fake.calls.filter(([command]) => command === "render_pdf_page"), []);
    await page.$eval("#labelSelect", (select) => select.blur());

    // The key's default action is suppressed when it pages.
    const prevented = await page.evaluate(() => {
      const event = new KeyboardEvent("keydown", { key: "ArrowLeft", bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(prevented, true);
    await waitForToast(page, "Switched to page 1.");
  });
});

test("while a page renders the page is busy: no second command, controls off", async () => {
  const answer = gate();
  await withBackend({ render_pdf_page: async (args) => { await answer.opened; return payload(args.pageIndex); } }, async (page, fake) => {
    await openDocument(page, fake);
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => document.getElementById("printButtonText").textContent === "Printing...");
    assert.deepEqual([await page.isDisabled("#printButton"), await page.isDisabled("#prevPageButton"), await page.isDisabled("#nextPageButton"),
                      await page.isDisabled("#uninstallDriverButton"), await page.isDisabled("#installDriverButton")], [true, true, true, true, true]);
    await page.keyboard.press("ArrowRight");
    answer.open();
    await waitForToast(page, "Switched to page 2.");
    assert.deepEqual(fake.commands(), ["render_pdf_page"]);
    // All three pages, one copy each.
    assert.equal(await page.textContent("#printButtonText"), "Print 3 labels");
    assert.equal(await page.isEnabled("#uninstallDriverButton"), true);
  });
});

test("a dropped file goes to the backend whole, in base64, under its own name", async () => {
  await withBackend({}, async (page, fake) => {
    const pdf = PDF_BYTES.toString("base64");
    await dropFiles(page, [{ name: "label.PDF", base64: pdf }, { name: "second.pdf", base64: "AAAA" }]);
    assert.equal(await waitForToast(page, "Loaded label.PDF."), false);
    assert.deepEqual(fake.calls.at(-1), ["import_pdf_data", { filename: "label.PDF", dataBase64: pdf }]);
    assert.equal(await page.textContent("#pageIndicator"), "1 / 1");

    fake.clear();
    await dropFiles(page, [{ name: "archive.zip", base64: pdf }]);
    assert.equal(await waitForToast(page, "Use PDF, GIF, PNG, JPG, TIFF, or TXT data:image files."), true);
    assert.deepEqual(fake.calls, []);
  });
});

test("printing sends the chosen settings, then remembers printer and size", async () => {
  const answer = gate();
  const print = async () => { await answer.opened; return { printedPages: 3, pageCount: 3, bytes: 1234, backend: "macOS PDFKit" }; };
  await withBackend({ print_pdf: print }, async (page, fake) => {
    await page.selectOption("#printerSelect", "ZD421");
    await page.waitForFunction(() => document.getElementById("printerSelect").value === "ZD421");
    await page.selectOption("#labelSelect", "4x8");
    await openDocument(page, fake);
    await page.click("#dpi300Button");
    await page.click("#copiesUpButton");
    await page.click("#copiesUpButton");
    await page.click("#advancedTitle");
    await page.fill("#thresholdInput", "150");
    await page.fill("#darknessInput", "20");
    await page.fill("#speedInput", "6");
    await page.press("#speedInput", "Tab");

    await page.click("#printButton");
    await page.waitForFunction(() => document.getElementById("printButtonText").textContent === "Printing...");
    assert.equal(await page.isDisabled("#printButton"), true);
    answer.open();
    assert.equal(await waitForToast(page, "Sent 3 page(s) to the printer."), false);
    // Three pages, three copies each.
    await page.waitForFunction(() => document.getElementById("printButtonText").textContent === "Print 9 labels");
    assert.deepEqual(fake.calls, [
      ["print_pdf", { request: { path: "/home/u/.cache/sorvane/1-three.pdf", printer: "ZD421", label: "4x8",
                                 dpi: 300, copies: 3, threshold: 150, darkness: 20, speed: 6 } }],
      ["save_preferences", { printer: "ZD421", label: "4x8", saveCustomLabel: false }],
    ]);
    assert.equal(await page.isEnabled("#printButton"), true);
  });
});

test("a print the printer holds for a fault says what it waits for, and the badge shows the fault", async () => {
  const report = {
    answered: true, conditions: ["media-empty"], hasError: true, text: "paper out", textZh: "缺纸",
    remedy: "they print once labels are loaded", remedyZh: "装入标签后即会打印",
  };
  let answer = report;
  const print = () => ({ printedPages: 1, pageCount: 1, bytes: 99, backend: "Poppler", printerReport: answer });
  await withBackend({ print_pdf: print }, async (page, fake) => {
    await openDocument(page, fake);
    await page.click("#copiesUpButton");
    await page.click("#printButton");
    assert.equal(await waitForToast(page, "Sent 2 label(s). The printer reports: paper out; they print once labels are loaded."), true);
    assert.equal(await page.textContent("#bridgeBadgeText"), "Printer: Paper out");
    assert.equal(await page.isEnabled("#printButton"), true);

    // Paper loaded: the next print's answer clears the badge.
    answer = { answered: true, conditions: [], hasError: false, text: "", textZh: "", remedy: "", remedyZh: "" };
    await page.click("#printButton");
    assert.equal(await waitForToast(page, "Sent 1 page(s) to the printer."), false);
    assert.equal(await page.textContent("#bridgeBadgeText"), "Printer: Ready");
  });
});

test("the copies stepper stops at 99 and at 1: the print request carries the bound", async () => {
  const print = () => ({ printedPages: 1, pageCount: 3, bytes: 1234, backend: "macOS PDFKit" });
  await withBackend({ print_pdf: print }, async (page, fake) => {
    // 297 labels ask first; the question is answered yes here (its own test says more).
    page.on("dialog", (dialog) => dialog.accept());
    await openDocument(page, fake);
    const cases = [
      { name: "up past the limit", button: "#copiesUpButton", clicks: 120, copies: 99 },
      { name: "down past one", button: "#copiesDownButton", clicks: 120, copies: 1 },
      { name: "one step up from the bottom", button: "#copiesUpButton", clicks: 1, copies: 2 },
    ];
    for (const c of cases) {
      for (let i = 0; i < c.clicks; i += 1) await page.click(c.button);
      assert.equal(await page.textContent("#copiesValue"), String(c.copies), c.name);
      fake.clear();
      await page.click("#printButton");
      await waitFor(() => fake.calls.length === 2, "the print and the save after it");
      await page.waitForFunction(() => !document.getElementById("printButton").disabled);
      assert.deepEqual(fake.commands(), ["print_pdf", "save_preferences"], c.name);
      assert.equal(fake.calls[0][1].request.copies, c.copies, c.name);
    }
  });
});

test("zoom stops at half and at twice the canvas width", async () => {
  await withBackend({}, async (page, fake) => {
    await openDocument(page, fake);
    const scale = () => page.evaluate(() => {
      const canvas = document.querySelector(".preview-canvas");
      const style = getComputedStyle(canvas);
      const width = canvas.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return document.getElementById("previewImage").getBoundingClientRect().width / width;
    });
    const cases = [
      { name: "in past the top", button: "#zoomInButton", clicks: 15, text: "200%", scale: 2 },
      { name: "one step out", button: "#zoomOutButton", clicks: 1, text: "190%", scale: 1.9 },
      { name: "out past the bottom", button: "#zoomOutButton", clicks: 20, text: "50%", scale: 0.5 },
      { name: "back to the whole width", button: "#zoomValueButton", clicks: 1, text: "100%", scale: 1 },
    ];
    for (const c of cases) {
      for (let i = 0; i < c.clicks; i += 1) await page.click(c.button);
      assert.equal(await page.textContent("#zoomValueButton"), c.text, c.name);
      const shown = await scale();
      assert.ok(Math.abs(shown - c.scale) < 0.01, `${c.name}: ${shown}`);
    }
    assert.deepEqual(fake.calls, [], "zooming asks the backend nothing");
  });
});

test("failures end in an error toast with the backend's exact message", async () => {
  const failing = (message) => () => { throw new Error(message); };
  await withBackend({
    print_pdf: failing("lp: Unable to send data to printer."),
    render_pdf_page: failing("Poppler could not open this PDF: damaged"),
    save_custom_label: failing("Invalid label size: 4xx6"),
    save_preferences: failing("Could not write settings: Permission denied"),
  }, async (page, fake) => {
    await openDocument(page, fake);
    await page.click("#printButton");
    assert.equal(await waitForToast(page, "lp: Unable to send data to printer."), true);
    assert.deepEqual(fake.commands(), ["print_pdf"]);
    assert.equal(await page.isEnabled("#printButton"), true);

    await page.click("#nextPageButton");
    assert.equal(await waitForToast(page, "Poppler could not open this PDF: damaged"), true);
    assert.equal(await page.textContent("#pageIndicator"), "1 / 3");

    await page.click("#advancedTitle");
    await page.fill("#customLabelInput", "4xx6");
    await page.click("#saveCustomLabelButton");
    assert.equal(await waitForToast(page, "Invalid label size: 4xx6"), true);
    assert.equal(await page.inputValue("#customLabelInput"), "4xx6");

    // The choice stays on screen although it could not be stored.
    await page.selectOption("#labelSelect", "3x2");
    assert.equal(await waitForToast(page, "Could not write settings: Permission denied"), true);
    assert.equal((await options(page, "#labelSelect")).value, "3x2");
  });
});

test("driver status lines", async () => {
  const cases = [
    { name: "installed", status: { queueInstalled: true, filterInstalled: true, ppdInstalled: true, device: "usb://Zebra/ZD421" },
      text: "Installed: Sorvane_TQ418 · usb://Zebra/ZD421", style: "is-ready", install: true },
    { name: "installed without device", status: { queueInstalled: true, filterInstalled: true, ppdInstalled: true, device: null },
      text: "Installed: Sorvane_TQ418 · —", style: "is-ready", install: true },
    { name: "partial", status: { queueInstalled: false, filterInstalled: true, ppdInstalled: false },
      text: "Driver files are incomplete. Reinstall the driver.", style: "is-warn", install: true },
    { name: "missing", status: {}, text: "System driver not installed. Pick a device URI, then install.", style: null, install: true },
    { name: "no bundled filter", status: { queueInstalled: true, filterInstalled: true, ppdInstalled: true, bundledFilterReady: false },
      text: "Bundled filter missing. Reinstall the Sorvane package or run cmake --install.", style: "is-warn", install: false },
  ];
  for (const c of cases) {
    await withBackend({ get_driver_status: (args) => ({ ...DRIVER_MISSING, ...c.status, queueName: args.queueName }) }, async (page) => {
      assert.equal(await page.textContent("#driverStatusText"), c.text, c.name);
      const classes = await page.$eval("#driverStatusText", (line) => [...line.classList]);
      assert.deepEqual(classes, c.style ? ["driver-status", c.style] : ["driver-status"], c.name);
      assert.equal(await page.isEnabled("#installDriverButton"), c.install, c.name);
    });
  }
  // A status that cannot be read counts as loaded without a bundled filter.
  await withBackend({ get_driver_status: () => { throw new Error("nope"); } }, async (page) => {
    assert.equal(await page.textContent("#driverStatusText"), "Bundled filter missing. Reinstall the Sorvane package or run cmake --install.");
    assert.equal((await toast(page)).hidden, true);
  });
});

test("the device list and field", async () => {
  const printers = [
    { name: "Office", device: "ipp://127.0.0.1:1/ipp/print", isZebraLike: false },
    { name: "ZD421", device: "usb://Zebra/ZD421", isZebraLike: true },
    { name: "ZD421-copy", device: "usb://Zebra/ZD421", isZebraLike: true },
    { name: "Virtual", device: "", isZebraLike: false },
  ];
  await withBackend({ bootstrap_state: () => snapshot({ printers }) }, async (page) => {
    // The first Zebra-like printer's device is preferred; a shared device is listed once.
    assert.deepEqual(await options(page, "#driverDeviceSelect"), {
      entries: [["__manual__", "Manual URI"], ["ipp://127.0.0.1:1/ipp/print", "Office · ipp://127.0.0.1:1/ipp/print"],
                ["usb://Zebra/ZD421", "ZD421 · usb://Zebra/ZD421"]],
      value: "usb://Zebra/ZD421", selectedIndex: 2,
    });
    assert.equal(await page.inputValue("#driverDeviceInput"), "usb://Zebra/ZD421");

    await page.selectOption("#driverDeviceSelect", "ipp://127.0.0.1:1/ipp/print");
    assert.equal(await page.inputValue("#driverDeviceInput"), "ipp://127.0.0.1:1/ipp/print");
    await page.fill("#driverDeviceInput", "socket://127.0.0.1:9100");
    assert.equal((await options(page, "#driverDeviceSelect")).value, "__manual__");
    await page.fill("#driverDeviceInput", " usb://Zebra/ZD421 ");
    assert.equal((await options(page, "#driverDeviceSelect")).value, "usb://Zebra/ZD421");
    await page.fill("#driverDeviceInput", "socket://127.0.0.1:9100");
    await page.selectOption("#driverDeviceSelect", "__manual__");
    assert.equal(await page.evaluate(() => document.activeElement.id), "driverDeviceInput");
    // A typed device survives every redraw.
    await page.click("#zoomInButton");
    assert.equal(await page.inputValue("#driverDeviceInput"), "socket://127.0.0.1:9100");
    assert.equal((await options(page, "#driverDeviceSelect")).value, "__manual__");
  });
});

test("installing the driver: arguments, busy texts, the new queue selected", async () => {
  const answer = gate();
  let installed = false;
  await withBackend({
    install_system_driver: async (args) => {
      await answer.opened;
      installed = true;
      return { queueName: args.queueName.replaceAll(" ", "_"), device: args.device.trim(), filterPath: "/f", ppdPath: "/p" };
    },
    get_driver_status: (args) => ({ ...DRIVER_MISSING, queueName: args.queueName, queueInstalled: installed, filterInstalled: installed,
                                    ppdInstalled: installed, device: installed ? "socket://127.0.0.1:9100" : null }),
    // The refresh after an install fails; the queue is selected all the same.
    refresh_environment: () => { throw new Error("lpstat failed"); },
  }, async (page, fake) => {
    await page.fill("#driverQueueInput", " My Zebra ");
    await page.press("#driverQueueInput", "Tab");
    await page.fill("#driverDeviceInput", "socket://127.0.0.1:9100");
    await page.check("#driverDefaultCheckbox");
    fake.clear();
    await page.click("#installDriverButton");
    await page.waitForFunction(() => document.getElementById("installDriverButtonText").textContent === "Installing (admin password required)...");
    assert.equal(await page.textContent("#uninstallDriverButton"), "Uninstalling...");
    assert.deepEqual([await page.isDisabled("#installDriverButton"), await page.isDisabled("#uninstallDriverButton")], [true, true]);
    // A driver command does not stop the document commands.
    assert.equal(await page.isEnabled("#openPdfButton"), true);
    answer.open();
    assert.equal(await waitForToast(page, "System driver installed: My_Zebra"), false);
    await page.waitForFunction(() => document.getElementById("installDriverButtonText").textContent === "Install System Driver");
    assert.deepEqual(fake.calls.slice(0, 1), [["install_system_driver", { queueName: "My Zebra", device: "socket://127.0.0.1:9100", makeDefault: true }]]);
    assert.deepEqual(fake.calls.slice(1).sort(), [["get_driver_status", { queueName: "My Zebra" }], ["refresh_environment", { requestedPrinter: "My_Zebra" }]]);
    assert.equal(await page.textContent("#uninstallDriverButton"), "Uninstall Driver");
    // Not in the list (the refresh failed), so the list shows Auto while the state holds the queue.
    assert.equal((await options(page, "#printerSelect")).value, "Auto");
    assert.equal(await page.textContent("#driverStatusText"), "Installed: My Zebra · socket://127.0.0.1:9100");
  });
});

test("after an install the refreshed list selects the new queue", async () => {
  const withQueue = snapshot({ printers: [{ name: "Sorvane_TQ418", device: "usb://Zebra/ZD421", isZebraLike: true }], selectedPrinter: "Sorvane_TQ418" });
  await withBackend({
    install_system_driver: (args) => ({ queueName: args.queueName, device: args.device, filterPath: "/f", ppdPath: "/p" }),
    refresh_environment: () => withQueue,
  }, async (page) => {
    await page.click("#installDriverButton");
    await waitForToast(page, "System driver installed: Sorvane_TQ418");
    await page.waitForFunction(() => document.getElementById("printerSelect").value === "Sorvane_TQ418");
  });
});

test("driver failures and the missing device", async () => {
  await withBackend({
    bootstrap_state: () => snapshot({ printers: [] }),
    install_system_driver: () => { throw new Error("Could not run install-driver: Administrator authorization was cancelled."); },
    uninstall_system_driver: () => { throw new Error("Could not run uninstall-driver: Administrator authorization was cancelled."); },
  }, async (page, fake) => {
    fake.clear();
    await page.click("#installDriverButton");
    assert.equal(await waitForToast(page, "Choose or enter a device URI first."), true);
    assert.deepEqual(fake.calls, []);

    await page.fill("#driverDeviceInput", "usb://Zebra/ZD421");
    await page.click("#installDriverButton");
    assert.equal(await waitForToast(page, "Could not run install-driver: Administrator authorization was cancelled."), true);
    await page.click("#uninstallDriverButton");
    assert.equal(await waitForToast(page, "Could not run uninstall-driver: Administrator authorization was cancelled."), true);
    assert.deepEqual(fake.calls.map(([command]) => command), ["install_system_driver", "uninstall_system_driver"]);
    assert.deepEqual(fake.calls[1][1], { queueName: "Sorvane_TQ418", removeFiles: true });
    assert.equal(await page.isEnabled("#uninstallDriverButton"), true);
  });
});

test("uninstalling the driver refreshes its status and the printers", async () => {
  await withBackend({ uninstall_system_driver: () => null }, async (page, fake) => {
    await page.selectOption("#printerSelect", "Office");
    await page.waitForFunction(() => document.getElementById("printerSelect").value === "Office");
    fake.clear();
    await page.click("#uninstallDriverButton");
    assert.equal(await waitForToast(page, "System driver removed: Sorvane_TQ418"), false);
    await page.waitForFunction(() => document.getElementById("uninstallDriverButton").textContent === "Uninstall Driver");
    assert.deepEqual(fake.calls, [
      ["uninstall_system_driver", { queueName: "Sorvane_TQ418", removeFiles: true }],
      ["get_driver_status", { queueName: "Sorvane_TQ418" }],
      ["refresh_environment", { requestedPrinter: "Office" }],
    ]);
  });
});

test("uninstalling while other queues are on the driver says the shared files stay for them", async () => {
  await withBackend({ uninstall_system_driver: () => ({ keptFor: ["Dock_2", "Dock_3"] }) }, async (page) => {
    await page.click("#uninstallDriverButton");
    assert.equal(await waitForToast(page,
      "System driver removed: Sorvane_TQ418. The shared filter and PPD stay for the other queues on the driver: Dock_2, Dock_3; they go with the last of these."), false);
    await page.waitForFunction(() => document.getElementById("uninstallDriverButton").textContent === "Uninstall Driver");
    await page.click("#languageButton");
    await page.click("#uninstallDriverButton");
    assert.equal(await waitForToast(page, "已卸载系统驱动：Sorvane_TQ418。共享的过滤器和 PPD 仍供驱动上的其他队列使用，已保留：Dock_2、Dock_3；卸载这些队列后即会一并删除。"), false);
  });
});

// The field may hold another printer's address from before the queue's status came: installing
// over the queue keeps the queue's own device unless the user chose another.
test("installing over a queue that exists keeps its device unless the user chooses another", async () => {
  const printers = [
    { name: "Office", device: "ipp://127.0.0.1:1/ipp/print", isZebraLike: false },
    { name: "ZD421", device: "usb://Zebra/ZD421", isZebraLike: true },
  ];
  await withBackend({
    bootstrap_state: () => snapshot({ printers }),
    get_driver_status: (args) => ({ ...DRIVER_MISSING, queueName: args.queueName, queueInstalled: true, filterInstalled: true,
                                    ppdInstalled: true, device: "socket://127.0.0.1:9109" }),
    install_system_driver: (args) => ({ queueName: args.queueName, device: args.device, filterPath: "/f", ppdPath: "/p" }),
  }, async (page, fake) => {
    await page.waitForFunction(() => document.getElementById("driverDeviceInput").value === "socket://127.0.0.1:9109");
    fake.clear();
    await page.click("#installDriverButton");
    await waitForToast(page, "System driver installed: Sorvane_TQ418");
    assert.deepEqual(fake.calls[0], ["install_system_driver", { queueName: "Sorvane_TQ418", device: "socket://127.0.0.1:9109", makeDefault: false }]);

    await page.selectOption("#driverDeviceSelect", "usb://Zebra/ZD421");
    fake.clear();
    await page.click("#installDriverButton");
    await page.waitForFunction(() => document.getElementById("installDriverButtonText").textContent === "Install System Driver");
    assert.deepEqual(fake.calls[0], ["install_system_driver", { queueName: "Sorvane_TQ418", device: "usb://Zebra/ZD421", makeDefault: false }]);
  });
});

test("choosing a printer stores it, then refreshes the environment for it", async () => {
  await withBackend({}, async (page, fake) => {
    fake.clear();
    await page.selectOption("#printerSelect", "Office");
    await waitFor(() => fake.calls.length === 2, "the save and the refresh");
    assert.equal((await options(page, "#printerSelect")).value, "Office");
    assert.deepEqual(fake.calls, [
      ["save_preferences", { printer: "Office", label: "4x6", saveCustomLabel: false }],
      ["refresh_environment", { requestedPrinter: "Office" }],
    ]);
  });
  await withBackend({ bootstrap_state: () => snapshot({ printers: [] }) }, async (page, fake) => {
    fake.clear();
    await page.selectOption("#printerSelect", "__none__");
    await waitFor(() => fake.calls.length === 2, "the save and the refresh");
    assert.deepEqual(fake.calls, [
      ["save_preferences", { printer: "Auto", label: "4x6", saveCustomLabel: false }],
      ["refresh_environment", { requestedPrinter: "Auto" }],
    ]);
  });
});

test("a changed queue name asks for that queue's status", async () => {
  await withBackend({}, async (page, fake) => {
    fake.clear();
    await page.fill("#driverQueueInput", "  Labels  ");
    await page.press("#driverQueueInput", "Tab");
    await page.waitForFunction(() => document.getElementById("driverQueueInput").value === "Labels");
    assert.deepEqual(fake.calls, [["get_driver_status", { queueName: "Labels" }]]);
    await page.fill("#driverQueueInput", "");
    await page.press("#driverQueueInput", "Tab");
    await page.waitForFunction(() => document.getElementById("driverQueueInput").value === "Sorvane_TQ418");
    assert.deepEqual(fake.calls.at(-1), ["get_driver_status", { queueName: "Sorvane_TQ418" }]);
  });
});

test("a saved custom size comes back from the backend and is selected", async () => {
  await withBackend({
    save_custom_label: (args) => ({ customLabelSizes: ["2.5x1.5"], lastLabelSize: "2.5x1.5", lastPrinter: "Auto", sent: args }),
  }, async (page, fake) => {
    await page.click("#advancedTitle");
    await page.fill("#customLabelInput", " 2.5 x 1.5 ");
    fake.clear();
    await page.click("#saveCustomLabelButton");
    assert.equal(await waitForToast(page, "Saved size 2.5x1.5."), false);
    assert.deepEqual(fake.calls, [["save_custom_label", { label: "2.5 x 1.5" }]]);
    const labels = await options(page, "#labelSelect");
    assert.deepEqual(labels.entries.at(-1), ["2.5x1.5", "2.5x1.5"]);
    assert.equal(labels.value, "2.5x1.5");
  });
});

test("help asks the backend to open the help address", async () => {
  await withBackend({ open_help_url: () => null }, async (page, fake) => {
    fake.clear();
    await page.click('[data-nav="help"]');
    assert.equal(await waitForToast(page, "Opened the help page."), false);
    assert.deepEqual(fake.calls, [["open_help_url", { url: "https://sorvane.com/help" }]]);
  });
  await withBackend({ open_help_url: () => { throw new Error("Could not open https://sorvane.com/help"); } }, async (page) => {
    await page.click('[data-nav="help"]');
    assert.equal(await waitForToast(page, "Could not open https://sorvane.com/help"), true);
  });
});

test("a bridge that is missing at load stays missing: preview mode for the page's whole life", async () => {
  const { context } = await pageContext(browser);
  try {
    const { page } = await openPage(context);
    await page.evaluate(() => { window.sorvaneInvoke = async () => { throw new Error("must not be called"); }; });
    await page.click("#openPdfButton");
    assert.equal(await waitForToast(page, "The desktop bridge is not available in preview mode."), true);
    await waitForStartUp(page);
  } finally {
    await context.close();
  }
});

test("a bridge that rejects with bare text: the flows still show that text", async () => {
  const { context, outside } = await pageContext(browser);
  try {
    await context.addInitScript(() => {
      window.sorvaneInvoke = async (command) => { throw `No answer to ${command}`; };
    });
    const { page, errors } = await openPage(context, { waitForStart: false });
    assert.equal(await waitForToast(page, "No answer to bootstrap_state"), true);
    await page.click("#openPdfButton");
    assert.equal(await waitForToast(page, "No answer to choose_pdf"), true);
    assert.deepEqual(errors, []);
    assert.deepEqual(outside, []);
  } finally {
    await context.close();
  }
});
