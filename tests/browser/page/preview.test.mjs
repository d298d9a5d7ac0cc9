// The desktop page in a real browser without the window's bridge (preview mode): the first
// render in both languages, the language rule, the three widths with their screenshots, the
// drawer, the steppers and every sample answer the page gives itself.
//
//   node preview.test.mjs SCREENSHOT_DIR FIXTURES_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  HELP_URL, PAGE_URL, importPage, launchChromium, openPage, options, pageContext, privateRoot, texts, toast,
  waitFor, waitForToast,
} from "./harness.mjs";

const [screenshotDir = path.resolve("page-screenshots"), fixturesDir] = process.argv.slice(2);
if (!fixturesDir) {
  console.error("usage: node preview.test.mjs SCREENSHOT_DIR FIXTURES_DIR");
  process.exit(2);
}
fs.mkdirSync(screenshotDir, { recursive: true });

const { STRINGS } = await importPage("strings.js");
const LOCALES = [
  { code: "en", browser: "en-US", lang: "en", language: "中文/EN", auto: "Auto", manual: "Manual URI",
    labels: ["4 × 6 in", "4 × 8 in", "4 × 3 in", "4 × 2 in", "3 × 2 in", "2.25 × 1.25 in", "2 × 1 in"] },
  { code: "zh", browser: "zh-CN", lang: "zh-CN", language: "EN/中文", auto: "自动", manual: "手动输入 URI",
    labels: ["4×6", "4×8", "4×3", "4×2", "3×2", "2.25×1.25", "2×1"] },
];
const WIDTHS = [
  { name: "wide", width: 1280, height: 900, sidebar: 240, panel: 300 },
  { name: "medium", width: 1000, height: 800, sidebar: 200, panel: 240 },
  { name: "compact", width: 760, height: 600, sidebar: 84, panel: null },
];
const PREVIEW_UNAVAILABLE = "The desktop bridge is not available in preview mode.";

let sandbox;
let browser;

before(async () => {
  sandbox = privateRoot("sorvane-page-preview-");
  browser = await launchChromium(sandbox.env);
});

after(async () => {
  if (browser) await browser.close();
  sandbox?.cleanup();
});

// Opens the page in preview mode in its own context; `check` gets the page, and afterwards
// nothing may have failed in the page or gone anywhere but the page's own assets.
async function withPage(settings, check) {
  const { context, outside } = await pageContext(browser, settings);
  try {
    const { page, errors } = await openPage(context);
    await check(page, context);
    assert.deepEqual(errors, [], "errors in the page");
    assert.deepEqual(outside, [], "requests beyond the page's assets");
  } finally {
    await context.close();
  }
}

function dataTransferOf(page, files) {
  return page.evaluateHandle((list) => {
    const transfer = new DataTransfer();
    for (const { name, base64 } of list) {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      transfer.items.add(new File([bytes], name));
    }
    return transfer;
  }, files);
}

// Geometry of the regions and every visible control: what overflows or overlaps.
function layoutReport(page) {
  return page.evaluate(() => {
    const box = (selector) => {
      const node = document.querySelector(selector);
      const rect = node.getBoundingClientRect();
      return { left: rect.left, right: rect.right, top: rect.top, bottom: rect.bottom, width: rect.width,
               visible: getComputedStyle(node).display !== "none" && getComputedStyle(node).visibility !== "hidden" };
    };
    const overflowing = [];
    for (const selector of [".sidebar", ".toolbar", "#dropzone", "#settingsPanel", ".nav", "#serviceCard"]) {
      const node = document.querySelector(selector);
      if (getComputedStyle(node).display === "none") continue;
      if (node.scrollWidth > node.clientWidth + 1) overflowing.push(selector);
    }
    // Controls whose text does not fit inside them.
    for (const node of document.querySelectorAll("button, label, h2, h3, summary, .card-label, .service-line, .print-note")) {
      const rect = node.getBoundingClientRect();
      if (rect.width === 0 || node.closest(".hidden")) continue;
      if (node.scrollWidth > node.clientWidth + 1) overflowing.push(node.id || node.textContent.trim());
    }
    const left = box(".toolbar-left");
    const right = box(".toolbar-right");
    return {
      innerWidth, scrollWidth: document.documentElement.scrollWidth, scrollHeight: document.documentElement.scrollHeight,
      innerHeight, sidebar: box(".sidebar"), workspace: box(".workspace"), panel: box("#settingsPanel"),
      brandMark: box(".brand-mark"), brandText: box(".brand-text"), serviceCard: box("#serviceCard"),
      navLabel: box(".nav-label"), closeButton: box("#drawerCloseButton"), toolbarOverlap: left.right > right.left,
      overflowing,
    };
  });
}

test("first render in each language: every region from the sample snapshot", async () => {
  for (const locale of LOCALES) {
    await withPage({ locale: locale.browser }, async (page) => {
      const s = STRINGS[locale.code];
      const why = `first render (${locale.code})`;
      assert.equal(await page.title(), "Sorvane for Zebra", why);
      assert.equal(await page.$eval("html", (html) => html.lang), locale.lang, why);
      assert.equal(await page.$eval("#app", (app) => app.className), "app-shell", why);

      // Every translated element shows its key's text in this language.
      const marked = await page.$$eval("[data-i18n]", (nodes) => nodes.map((node) => [node.dataset.i18n, node.textContent]));
      assert.deepEqual(marked.map(([key]) => key), [
        "navPrint", "navSettings", "navHelp", "serviceTitle", "emptyTitle", "emptyBody", "previewModeLabel", "previewDocument",
        "previewLabel", "settingsTitle", "printerLabel", "labelLabel", "qualityLabel", "copiesLabel", "pagesLabel", "pagesCurrent",
        "pagesAll", "pagesRange", "driverTitle", "driverQueueLabel", "driverDeviceLabel", "driverMakeDefault",
        "driverHint", "advancedTitle", "customSizeLabel", "saveSize", "fitLabel", "rotateLabel", "ditherLabel",
        "thresholdLabel", "darknessLabel", "speedLabel",
      ], why);
      for (const [key, text] of marked) assert.equal(text, s[key], `${why}: ${key}`);
      const aria = await page.$$eval("[data-i18n-aria]", (nodes) => nodes.map((node) => [node.id, node.getAttribute("aria-label")]));
      assert.deepEqual(aria, [["openPdfButton", s.openPdf], ["prevPageButton", s.prevPage], ["nextPageButton", s.nextPage],
                              ["drawerCloseButton", s.closeDrawer], ["refreshPrintersButton", s.refreshPrinters]], why);
      assert.equal(await page.getAttribute("#driverDeviceInput", "placeholder"), s.driverDevicePlaceholder, why);
      assert.equal(await page.getAttribute("#customLabelInput", "placeholder"), "4x6", why);

      assert.deepEqual(await texts(page, "[data-nav]"), [s.navPrint, s.navSettings, s.navHelp], why);
      assert.deepEqual(await page.$$eval("[data-nav]", (nodes) => nodes.map((node) => [node.dataset.nav, node.classList.contains("is-active")])),
                       [["print", true], ["settings", false], ["help", false]], why);

      // Side bar: the sample helper is registered for two extensions.
      assert.equal(await page.$eval("#serviceDot", (dot) => getComputedStyle(dot).backgroundColor), "rgb(34, 197, 94)", why);
      assert.equal(await page.textContent("#servicePrimary"), s.helperSummary, why);
      assert.equal(await page.textContent("#serviceSecondary"), locale.code === "en" ? "Extension IDs: 2" : "扩展 ID：2", why);

      // Toolbar and preview.
      assert.equal(await page.textContent("#zoomValueButton"), "100%", why);
      assert.equal(await page.textContent("#languageButton"), locale.language, why);
      assert.equal(await page.isVisible("#previewEmptyState"), true, why);
      assert.equal(await page.isHidden("#previewLoadedState"), true, why);
      assert.equal(await page.textContent("#pageIndicator"), "1 / 1", why);
      assert.equal(await page.getAttribute("#previewImage", "alt"), "", why);
      assert.equal(await page.getAttribute("#previewImage", "draggable"), "false", why);
      assert.equal(await page.$eval("#drawerBackdrop", (node) => node.classList.contains("hidden")), true, why);
      assert.equal((await toast(page)).hidden, true, why);

      // Settings panel.
      assert.equal(await page.textContent("#bridgeBadgeText"), s.printerBadgeReady, why);
      assert.equal(await page.$eval("#bridgeBadge", (node) => node.classList.contains("bridge-badge--warning")), false, why);
      assert.deepEqual(await options(page, "#printerSelect"), {
        entries: [["Auto", locale.auto], ["Zebra ZD421", "Zebra ZD421"], ["TQ418_ZPL", "TQ418_ZPL"]], value: "Auto", selectedIndex: 0,
      }, why);
      const labels = await options(page, "#labelSelect");
      assert.deepEqual(labels.entries, ["4x6", "4x8", "4x3", "4x2", "3x2", "2.25x1.25", "2x1"].map((v, i) => [v, locale.labels[i]]), why);
      assert.equal(labels.value, "4x6", why);
      assert.deepEqual(await page.$$eval("#dpi203Button, #dpi300Button", (nodes) => nodes.map((n) => [n.textContent, n.classList.contains("is-active")])),
                       [["203 dpi", true], ["300 dpi", false]], why);
      assert.equal(await page.textContent("#copiesValue"), "1", why);
      assert.equal(await page.isDisabled("#printButton"), true, why);
      assert.equal(await page.textContent("#printButtonText"), s.printAction, why);
      assert.equal(await page.textContent("#printNote"), s.printNoteIdle, why);

      // Driver card: the sample status has no bundled filter, so installing is off.
      assert.equal(await page.textContent("#driverStatusText"), s.driverStatusNoBundle, why);
      assert.equal(await page.getAttribute("#driverStatusText", "class"), "driver-status is-warn", why);
      assert.equal(await page.inputValue("#driverQueueInput"), "Sorvane_TQ418", why);
      assert.equal(await page.getAttribute("#driverQueueInput", "spellcheck"), "false", why);
      assert.deepEqual(await options(page, "#driverDeviceSelect"), {
        entries: [["__manual__", locale.manual], ["usb://zebra/ZD421", "Zebra ZD421 · usb://zebra/ZD421"],
                  ["usb://zebra/TQ418", "TQ418_ZPL · usb://zebra/TQ418"]],
        value: "usb://zebra/ZD421", selectedIndex: 1,
      }, why);
      assert.equal(await page.inputValue("#driverDeviceInput"), "usb://zebra/ZD421", why);
      assert.equal(await page.isDisabled("#installDriverButton"), true, why);
      assert.equal(await page.isDisabled("#uninstallDriverButton"), false, why);
      assert.equal(await page.textContent("#installDriverButtonText"), s.driverInstall, why);
      assert.equal(await page.textContent("#uninstallDriverButton"), s.driverUninstall, why);
      assert.equal(await page.$eval("#advancedPanel", (panel) => panel.open), false, why);
      assert.deepEqual([await page.inputValue("#thresholdInput"), await page.inputValue("#darknessInput"), await page.inputValue("#speedInput")],
                       ["130", "15", "4"], why);
    });
  }
});

test("the page's policy is in force: an inline script is refused, and nothing of the page's own is", async () => {
  const { context, outside } = await pageContext(browser);
  try {
    const { page, errors } = await openPage(context);
    assert.deepEqual(errors, []);
    const ran = await page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.inlineScriptRan = true;";
      document.body.append(script);
      return window.inlineScriptRan === true;
    });
    assert.equal(ran, false);
    await waitFor(() => errors.length === 1, "the refusal");
    assert.match(errors[0], /violates the following Content Security Policy directive 'script-src 'self''/);
    assert.deepEqual(outside, []);
  } finally {
    await context.close();
  }
});

test("the language button switches, and the choice is stored and comes back", async () => {
  const { context, outside } = await pageContext(browser, { locale: "en-US" });
  try {
    const { page, errors } = await openPage(context);
    assert.equal(await page.textContent("#emptyTitle"), "No label loaded");
    assert.equal(await page.evaluate(() => localStorage.getItem("sorvane-locale")), null);

    await page.click("#languageButton");
    assert.equal(await page.textContent("#emptyTitle"), "未加载标签");
    assert.equal(await page.textContent("#languageButton"), "EN/中文");
    assert.equal(await page.$eval("html", (html) => html.lang), "zh-CN");
    assert.equal((await options(page, "#labelSelect")).entries[0][1], "4×6");
    assert.equal(await page.evaluate(() => localStorage.getItem("sorvane-locale")), "zh");

    // An English browser opens the page in Chinese now, also in a second window.
    await page.reload();
    await page.waitForFunction(() => document.getElementById("emptyTitle").textContent === "未加载标签");
    const second = await context.newPage();
    await second.goto(PAGE_URL);
    await second.waitForFunction(() => document.getElementById("languageButton").textContent === "EN/中文");

    await second.click("#languageButton");
    assert.equal(await second.textContent("#navSettings"), "Settings");
    assert.equal(await second.evaluate(() => localStorage.getItem("sorvane-locale")), "en");
    assert.deepEqual(errors, []);
    assert.deepEqual(outside, []);
  } finally {
    await context.close();
  }
});

test("without a stored choice the first preferred language decides", async () => {
  const cases = [
    { name: "other stored value, Taiwan Chinese", locale: "zh-TW", stored: "fr", expected: "打印" },
    { name: "other stored value, British English", locale: "en-GB", stored: "ZH", expected: "Print" },
    { name: "nothing stored, Chinese", locale: "zh-CN", stored: null, expected: "打印" },
  ];
  for (const c of cases) {
    const { context } = await pageContext(browser, { locale: c.locale });
    try {
      if (c.stored !== null) await context.addInitScript((value) => localStorage.setItem("sorvane-locale", value), c.stored);
      const { page } = await openPage(context);
      assert.equal(await page.textContent("#navPrint"), c.expected, c.name);
    } finally {
      await context.close();
    }
  }
});

test("three widths in both languages: columns, hidden parts, nothing cut off", async () => {
  for (const locale of LOCALES) {
    for (const size of WIDTHS) {
      await withPage({ locale: locale.browser, viewport: { width: size.width, height: size.height } }, async (page) => {
        const why = `${size.name} ${locale.code}`;
        const file = path.join(screenshotDir, `preview-${locale.code}-${size.width}x${size.height}.png`);
        await page.screenshot({ path: file });
        assert.ok(fs.statSync(file).size > 5000, why);

        const layout = await layoutReport(page);
        assert.equal(layout.scrollWidth, size.width, `${why}: the page scrolls sideways`);
        assert.equal(layout.scrollHeight, size.height, `${why}: the page scrolls at its root`);
        assert.deepEqual(layout.overflowing, [], `${why}: text does not fit`);
        assert.equal(layout.toolbarOverlap, false, why);
        assert.equal(layout.sidebar.width, size.sidebar, why);
        assert.equal(layout.sidebar.left, 0, why);
        assert.equal(layout.workspace.left, size.sidebar, why);
        if (size.panel) {
          assert.equal(layout.panel.width, size.panel, why);
          assert.equal(layout.panel.right, size.width, why);
          assert.equal(layout.workspace.right, size.width - size.panel, why);
          assert.equal(layout.closeButton.visible, false, why);
          assert.equal(layout.brandMark.visible, size.name === "wide", why);
          assert.equal(layout.serviceCard.visible, true, why);
          assert.equal(layout.navLabel.visible, true, why);
        } else {
          // The settings become a drawer out of view; only the mark and the icons stay.
          assert.equal(layout.workspace.right, size.width, why);
          assert.ok(layout.panel.left >= size.width, why);
          assert.equal(layout.panel.width, Math.min(320, size.width - 72), why);
          assert.equal(layout.brandMark.visible, true, why);
          for (const part of ["brandText", "serviceCard", "navLabel"]) assert.equal(layout[part].visible, false, `${why}: ${part}`);
        }
        // The medium width stacks the file name over the pager.
        assert.equal(await page.$eval(".meta-row", (row) => getComputedStyle(row).flexDirection),
                     size.name === "medium" ? "column" : "row", why);
      });
    }
  }
});

test("760 pixels is the drawer, 761 the narrow column", async () => {
  for (const [width, drawer] of [[760, true], [761, false]]) {
    await withPage({ viewport: { width, height: 700 } }, async (page) => {
      const layout = await layoutReport(page);
      assert.equal(await page.$eval("#settingsPanel", (panel) => getComputedStyle(panel).position), drawer ? "fixed" : "static", `${width}`);
      if (!drawer) assert.equal(layout.panel.width, 240);
    });
  }
});

test("at 760 the settings drawer opens and closes", async () => {
  for (const locale of LOCALES) {
    await withPage({ locale: locale.browser, viewport: { width: 760, height: 600 } }, async (page) => {
      const why = locale.code;
      const isOpen = () => page.$eval("#app", (app) => app.classList.contains("drawer-open"));
      const backdropShown = () => page.$eval("#drawerBackdrop", (node) => !node.classList.contains("hidden"));

      await page.click('[data-nav="settings"]');
      assert.equal(await isOpen(), true, why);
      assert.equal(await backdropShown(), true, why);
      assert.equal(await page.$eval('[data-nav="settings"]', (b) => b.classList.contains("is-active")), true, why);
      await page.waitForFunction(() => document.getElementById("settingsPanel").getBoundingClientRect().left === innerWidth - 320);
      assert.equal(await page.isVisible("#drawerCloseButton"), true, why);
      assert.deepEqual((await layoutReport(page)).overflowing, [], why);
      await page.screenshot({ path: path.join(screenshotDir, `preview-${locale.code}-760x600-drawer.png`) });

      // The backdrop closes it: click the part of it left of the drawer.
      await page.mouse.click(200, 300);
      assert.equal(await isOpen(), false, why);
      assert.equal(await backdropShown(), false, why);
      await page.waitForFunction(() => document.getElementById("settingsPanel").getBoundingClientRect().left >= innerWidth);

      await page.click('[data-nav="settings"]');
      assert.equal(await isOpen(), true, why);
      await page.waitForFunction(() => document.getElementById("settingsPanel").getBoundingClientRect().left === innerWidth - 320);
      await page.click("#drawerCloseButton");
      assert.equal(await isOpen(), false, why);

      // The print section closes it too.
      await page.click('[data-nav="settings"]');
      await page.$eval('[data-nav="print"]', (button) => button.click());
      assert.equal(await isOpen(), false, why);
      assert.equal(await page.$eval('[data-nav="print"]', (b) => b.classList.contains("is-active")), true, why);

      // Widening the window closes it, and it stays closed when narrowed again.
      await page.click('[data-nav="settings"]');
      await page.setViewportSize({ width: 1000, height: 600 });
      await page.waitForFunction(() => !document.getElementById("app").classList.contains("drawer-open"));
      assert.equal(await backdropShown(), false, why);
      await page.setViewportSize({ width: 760, height: 600 });
      await page.waitForFunction(() => document.getElementById("settingsPanel").getBoundingClientRect().left >= innerWidth);
      assert.equal(await isOpen(), false, why);
      assert.equal(await backdropShown(), false, why);
    });
  }
});

test("settings in a wide window opens the advanced panel with a hint instead of a drawer", async () => {
  await withPage({}, async (page) => {
    await page.click('[data-nav="settings"]');
    assert.equal(await page.$eval("#advancedPanel", (panel) => panel.open), true);
    assert.equal(await waitForToast(page, "Use this to open print settings in the compact layout."), false);
    assert.equal(await page.$eval("#app", (app) => app.classList.contains("drawer-open")), false);
    assert.equal(await page.$eval("#drawerBackdrop", (node) => node.classList.contains("hidden")), true);
  });
});

test("zoom stays between 50 and 200 and the value button resets it", async () => {
  await withPage({}, async (page) => {
    const zoom = async () => [await page.textContent("#zoomValueButton"),
      await page.evaluate(() => getComputedStyle(document.getElementById("previewImage")).getPropertyValue("--zoom-scale").trim())];
    await page.click("#zoomInButton");
    assert.deepEqual(await zoom(), ["110%", "1.1"]);
    for (let i = 0; i < 12; i += 1) await page.click("#zoomInButton");
    assert.deepEqual(await zoom(), ["200%", "2"]);
    await page.click("#zoomValueButton");
    assert.deepEqual(await zoom(), ["100%", "1"]);
    for (let i = 0; i < 4; i += 1) await page.click("#zoomOutButton");
    assert.deepEqual(await zoom(), ["60%", "0.6"]);
    await page.click("#zoomOutButton");
    await page.click("#zoomOutButton");
    assert.deepEqual(await zoom(), ["50%", "0.5"]);
  });
});

test("copies stay between 1 and 99", async () => {
  await withPage({}, async (page) => {
    await page.click("#copiesDownButton");
    assert.equal(await page.textContent("#copiesValue"), "1");
    await page.click("#copiesUpButton");
    assert.equal(await page.textContent("#copiesValue"), "2");
    await page.evaluate(() => { for (let i = 0; i < 120; i += 1) document.getElementById("copiesUpButton").click(); });
    assert.equal(await page.textContent("#copiesValue"), "99");
    await page.click("#copiesDownButton");
    assert.equal(await page.textContent("#copiesValue"), "98");
  });
});

test("advanced fields are read as whole numbers and kept in range", async () => {
  await withPage({}, async (page) => {
    await page.click("#advancedTitle");
    const cases = [
      ["#thresholdInput", "300", "255"],
      ["#thresholdInput", "0", "0"],
      ["#darknessInput", "31", "30"],
      ["#darknessInput", "-4", "0"],
      ["#speedInput", "0", "1"],
      ["#speedInput", "", "4"],
      ["#speedInput", "15", "14"],
      ["#thresholdInput", "140.7", "140"],
    ];
    for (const [field, typed, shown] of cases) {
      await page.fill(field, typed);
      await page.press(field, "Tab");
      assert.equal(await page.inputValue(field), shown, `${field} ${typed}`);
    }
  });
});

test("label sizes and custom sizes from the sample answers", async () => {
  await withPage({}, async (page) => {
    await page.selectOption("#labelSelect", "2x1");
    // The choice survives the redraw it causes.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.equal((await options(page, "#labelSelect")).value, "2x1");

    await page.click("#advancedTitle");
    // A new size is appended after the built-in ones and selected.
    await page.fill("#customLabelInput", " 5X3 in ");
    await page.click("#saveCustomLabelButton");
    assert.equal(await waitForToast(page, "Saved size 5x3."), false);
    let labels = await options(page, "#labelSelect");
    assert.deepEqual(labels.entries.slice(7), [["5x3", "5x3"]]);
    assert.equal(labels.value, "5x3");
    assert.equal(await page.inputValue("#customLabelInput"), "");

    // A size that is a built-in one selects that entry and adds nothing.
    await page.fill("#customLabelInput", "4 x 8");
    await page.click("#saveCustomLabelButton");
    assert.equal(await waitForToast(page, "Saved size 4x8."), false);
    labels = await options(page, "#labelSelect");
    assert.equal(labels.entries.length, 7);
    assert.deepEqual([labels.value, labels.entries[labels.selectedIndex][1]], ["4x8", "4 × 8 in"]);

    // An empty field does nothing.
    await page.fill("#customLabelInput", "   ");
    await page.click("#saveCustomLabelButton");
    assert.equal((await options(page, "#labelSelect")).value, "4x8");
  });
});

test("choosing a printer saves it and refreshes: the sample snapshot answers for Auto", async () => {
  await withPage({}, async (page) => {
    await page.selectOption("#printerSelect", "TQ418_ZPL");
    await page.waitForFunction(() => document.getElementById("printerSelect").value === "Auto");
    assert.equal(await page.textContent("#bridgeBadgeText"), "Printer: Ready");
    assert.equal((await toast(page)).hidden, true);
  });
});

test("help opens the help address in a new window without opener", async () => {
  await withPage({}, async (page, context) => {
    const popup = context.waitForEvent("page");
    await page.click('[data-nav="help"]');
    const opened = await popup;
    await opened.waitForLoadState();
    assert.equal(opened.url(), HELP_URL);
    assert.equal(await opened.evaluate(() => window.opener), null);
    assert.equal(await opened.evaluate(() => document.referrer), "");
    assert.equal(await waitForToast(page, "Opened the help page."), false);
    assert.equal(await page.$eval('[data-nav="help"]', (b) => b.classList.contains("is-active")), true);
    await opened.close();
  });
});

test("commands without a sample answer fail with the preview-mode message", async () => {
  for (const locale of LOCALES) {
    await withPage({ locale: locale.browser }, async (page) => {
      await page.click("#openPdfButton");
      assert.equal(await waitForToast(page, PREVIEW_UNAVAILABLE), true, locale.code);
      assert.equal(await page.isDisabled("#openPdfButton"), false, locale.code);

      await page.click("#uninstallDriverButton");
      assert.equal(await waitForToast(page, "System driver install requires the installed Sorvane desktop app."), true, locale.code);
      assert.equal(await page.isDisabled("#uninstallDriverButton"), false, locale.code);
      assert.equal(await page.textContent("#uninstallDriverButton"), STRINGS[locale.code].driverUninstall, locale.code);

      // Nothing to print or page through without a document.
      assert.equal(await page.isDisabled("#printButton"), true, locale.code);
      assert.equal(await page.isDisabled("#prevPageButton"), true, locale.code);
      assert.equal(await page.isDisabled("#nextPageButton"), true, locale.code);
      await page.keyboard.press("ArrowRight");
      assert.equal(await page.textContent("#pageIndicator"), "1 / 1", locale.code);
    });
  }
});

test("a dropped PDF reaches the drop flow; an unsupported file is refused first", async () => {
  const pdf = fs.readFileSync(path.join(fixturesDir, "label_4x6.pdf")).toString("base64");
  for (const locale of LOCALES) {
    await withPage({ locale: locale.browser }, async (page) => {
      const s = STRINGS[locale.code];
      // Dragging over the preview marks it and says what letting go does.
      const transfer = await dataTransferOf(page, [{ name: "label.PDF", base64: pdf }]);
      await page.dispatchEvent("#dropzone", "dragenter", { dataTransfer: transfer });
      assert.equal(await page.$eval("#dropzone", (zone) => zone.classList.contains("is-dragging")), true);
      assert.equal(await waitForToast(page, s.dropHint), false);
      await page.dispatchEvent("#dropzone", "dragleave", { dataTransfer: transfer });
      assert.equal(await page.$eval("#dropzone", (zone) => zone.classList.contains("is-dragging")), false);

      await page.dispatchEvent("#dropzone", "dragenter", { dataTransfer: transfer });
      await page.dispatchEvent("#dropzone", "drop", { dataTransfer: transfer });
      assert.equal(await page.$eval("#dropzone", (zone) => zone.classList.contains("is-dragging")), false);
      assert.equal(await waitForToast(page, PREVIEW_UNAVAILABLE), true, locale.code);

      const zip = await dataTransferOf(page, [{ name: "archive.zip", base64: pdf }, { name: "label.pdf", base64: pdf }]);
      await page.dispatchEvent("#dropzone", "drop", { dataTransfer: zip });
      assert.equal(await waitForToast(page, s.unsupportedFile), true, locale.code);
      assert.equal(await page.isVisible("#previewEmptyState"), true);
    });
  }
});
