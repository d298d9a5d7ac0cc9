// The page script's pure helpers, loaded into node without a DOM (main() stays off there):
// translation, label texts, error texts, file names, base64, field clamping, the language rule
// and the preview-mode answers.
//
//   node helpers.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPageHelpers } from "./harness.mjs";

test("every string key exists in both languages, and nothing else", () => {
  const { STRINGS } = loadPageHelpers();
  assert.deepEqual(Object.keys(STRINGS).sort(), ["en", "zh"]);
  assert.deepEqual(Object.keys(STRINGS.zh), Object.keys(STRINGS.en));
  for (const [key, text] of Object.entries(STRINGS.en)) {
    assert.equal(typeof text, "string", key);
    assert.notEqual(STRINGS.zh[key], "", key);
  }
});

test("t looks up the current language, then English, then the key, and fills every placeholder", () => {
  const page = loadPageHelpers();
  page.state.locale = "en";
  const cases = [
    { name: "placeholders filled", key: "latestPreviewMeta", values: { current: 2, pages: 5, backend: "macOS PDFKit" }, en: "Page 2 of 5 · macOS PDFKit", zh: "第 2 / 5 页 · macOS PDFKit" },
    { name: "values without a placeholder ignored", key: "pdfLoaded", values: { name: "a.pdf", other: 1 }, en: "Loaded a.pdf.", zh: "已载入 a.pdf。" },
    { name: "placeholder without a value stays", key: "driverStatusReady", values: { queue: "Q" }, en: "Installed: Q · {device}", zh: "已安装：Q · {device}" },
    { name: "no values", key: "navPrint", values: undefined, en: "Print", zh: "打印" },
    { name: "key in neither table", key: "noSuchKey", values: {}, en: "noSuchKey", zh: "noSuchKey" },
    { name: "inherited names are not keys", key: "toString", values: {}, en: "toString", zh: "toString" },
  ];
  for (const c of cases) {
    for (const locale of ["en", "zh"]) {
      page.state.locale = locale;
      assert.equal(page.t(c.key, c.values), c[locale], `${c.name} (${locale})`);
    }
  }
  // Every occurrence is replaced, and the value is written as text.
  assert.equal(page.translate("en", "x{a}y{a}", { a: 0 }), "x0y0");
});

test("a key missing from the Chinese table shows the English text", () => {
  const page = loadPageHelpers();
  delete page.STRINGS.zh.printError;
  page.state.locale = "zh";
  assert.equal(page.t("printError"), "Printing failed.");
});

test("label texts: canonical values, the list, and what the list shows", () => {
  const page = loadPageHelpers();
  const canonical = [
    [" 4X6 in ", "4x6"],
    ["4 x 6", "4x6"],
    ["2.25 X 1.25 IN", "2.25x1.25"],
    ["Pin", "p"],
    [null, ""],
    [undefined, ""],
    [4, "4"],
  ];
  for (const [input, expected] of canonical) assert.equal(page.canonicalizeLabel(input), expected, String(input));

  const builtIn = ["4x6", "4x8", "4x3", "4x2", "3x2", "2.25x1.25", "2x1"];
  assert.deepEqual([...page.mergeLabels([])], builtIn);
  assert.deepEqual([...page.mergeLabels(undefined)], builtIn);
  assert.deepEqual([...page.mergeLabels(["5x3", " 4X6 in ", "", "in", "5 x 3", "1.5x1"])], [...builtIn, "5x3", "1.5x1"]);

  const display = [
    ["4X6 in", "4 × 6 in", "4×6"],
    ["2.25x1.25", "2.25 × 1.25 in", "2.25×1.25"],
    ["2x1", "2 × 1 in", "2×1"],
    ["5 X 3", "5x3", "5x3"],
    ["  in ", "  in ", "  in "],
  ];
  for (const [value, en, zh] of display) {
    page.state.locale = "en";
    assert.equal(page.labelDisplay(value), en, value);
    page.state.locale = "zh";
    assert.equal(page.labelDisplay(value), zh, value);
  }
});

test("errorMessage: text as it came, a message, JSON of anything else, the fallback for nothing", () => {
  const { errorMessage } = loadPageHelpers();
  const cyclic = {};
  cyclic.self = cyclic;
  const cases = [
    ["text", " No such file: /x ", " No such file: /x "],
    ["Error", new Error("Could not resolve HOME."), "Could not resolve HOME."],
    ["object with message", { message: "boom" }, "boom"],
    ["object without message", { code: 7 }, '{"code":7}'],
    ["Error without message", new Error(""), "{}"],
    ["number", 42, "42"],
    ["blank text", "  ", '"  "'],
    ["cyclic", cyclic, "[object Object]"],
    ["empty text", "", "fallback"],
    ["null", null, "fallback"],
    ["undefined", undefined, "fallback"],
  ];
  for (const [name, error, expected] of cases) assert.equal(errorMessage(error, "fallback"), expected, name);
});

test("dropped file names: the extension after the last dot decides", () => {
  const { fileExtension, isSupportedLabelFile } = loadPageHelpers();
  const cases = [
    ["label.PDF", "pdf", true],
    ["photo.JPEG", "jpeg", true],
    ["scan.tif", "tif", true],
    ["data.txt", "txt", true],
    ["archive.zip", "zip", false],
    ["label.pdf.zip", "zip", false],
    ["pdf", "pdf", true],
    [".png", "png", true],
    ["label.", "", false],
    ["", "", false],
  ];
  for (const [name, extension, supported] of cases) {
    assert.equal(fileExtension(name), extension, name);
    assert.equal(isSupportedLabelFile(name), supported, name);
  }
});

test("encodeBase64 is standard base64 with padding and no line breaks", () => {
  const { encodeBase64 } = loadPageHelpers();
  for (const size of [0, 1, 2, 3, 4, 0x8000 - 1, 0x8000, 0x8000 * 3 + 5]) {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i += 1) bytes[i] = (i * 131 + 7) & 0xff;
    assert.equal(encodeBase64(bytes), Buffer.from(bytes).toString("base64"), `size ${size}`);
  }
});

test("advanced fields read leading digits and stay inside their ranges", () => {
  const { clampWhole } = loadPageHelpers();
  const threshold = { min: 0, max: 255, fallback: 130 };
  const darkness = { min: 0, max: 30, fallback: 15 };
  const speed = { min: 1, max: 14, fallback: 4 };
  const cases = [
    ["threshold 300", "300", threshold, 255],
    ["threshold 0", "0", threshold, 0],
    ["threshold negative", "-5", threshold, 0],
    ["threshold leading digits", "12abc", threshold, 12],
    ["threshold decimal", "140.9", threshold, 140],
    ["darkness 31", "31", darkness, 30],
    ["speed letters", "abc", speed, 4],
    ["speed empty", "", speed, 4],
    ["speed 0", "0", speed, 1],
    ["speed 15", "15", speed, 14],
    ["speed with spaces", " 7 ", speed, 7],
  ];
  for (const [name, text, limits, expected] of cases) assert.equal(clampWhole(text, limits), expected, name);
});

test("the language at start: a stored choice, else the first preferred language", () => {
  const { detectInitialLocale } = loadPageHelpers();
  const storage = (value) => ({ getItem: (key) => (key === "sorvane-locale" ? value : null) });
  const refusing = { getItem: () => { throw new Error("SecurityError"); } };
  const cases = [
    ["stored zh", storage("zh"), { languages: ["en-US"] }, "zh"],
    ["stored en", storage("en"), { languages: ["zh-CN"] }, "en"],
    ["other stored value, Taiwan Chinese", storage("fr"), { languages: ["zh-TW", "en"] }, "zh"],
    ["other stored value, British English", storage("ZH"), { languages: ["en-GB", "zh-CN"] }, "en"],
    ["no list, single language", null, { languages: [], language: "ZH-hk" }, "zh"],
    ["nothing known", null, undefined, "en"],
    ["storage refused", refusing, { languages: ["zh"] }, "zh"],
  ];
  for (const [name, store, preferences, expected] of cases) assert.equal(detectInitialLocale(store, preferences), expected, name);
});

test("the constants", () => {
  const page = loadPageHelpers();
  assert.deepEqual(JSON.parse(JSON.stringify(page.BUILT_IN_LABELS)), [
    { value: "4x6", en: "4 × 6 in", zh: "4×6" },
    { value: "4x8", en: "4 × 8 in", zh: "4×8" },
    { value: "4x3", en: "4 × 3 in", zh: "4×3" },
    { value: "4x2", en: "4 × 2 in", zh: "4×2" },
    { value: "3x2", en: "3 × 2 in", zh: "3×2" },
    { value: "2.25x1.25", en: "2.25 × 1.25 in", zh: "2.25×1.25" },
    { value: "2x1", en: "2 × 1 in", zh: "2×1" },
  ]);
  assert.equal(page.COPY_LIMIT, 99);
  assert.deepEqual([page.ZOOM_MIN, page.ZOOM_MAX, page.ZOOM_STEP], [50, 200, 10]);
  assert.match(page.HELP_URL, /^https:\/\//);
  assert.deepEqual([...page.SUPPORTED_LABEL_EXTENSIONS], ["pdf", "gif", "png", "jpg", "jpeg", "tif", "tiff", "txt"]);
});

test("the initial state record", () => {
  const { state } = loadPageHelpers();
  assert.deepEqual(JSON.parse(JSON.stringify(state)), {
    locale: "en",
    zoom: 100,
    copies: 1,
    dpi: 203,
    threshold: 130,
    darkness: 15,
    speed: 4,
    drawerOpen: false,
    busy: false,
    driverBusy: false,
    activeNav: "print",
    helper: { ready: false, extensionCount: 0, detail: "" },
    printers: [],
    printerStatus: { ready: false, selected: "Auto", resolved: null, state: "not_checked", detail: "" },
    selectedPrinter: "Auto",
    labels: [],
    selectedLabel: "4x6",
    pdf: null,
    driver: {
      queueName: "Sorvane_TQ418",
      queueInstalled: false,
      device: null,
      filterInstalled: false,
      ppdInstalled: false,
      bundledFilterReady: false,
      loaded: false,
    },
  });
});

test("preview mode answers every command from sample data", async () => {
  const opened = [];
  const page = loadPageHelpers({ open: (...args) => { opened.push(args); return null; } });
  const plain = (value) => JSON.parse(JSON.stringify(value));
  const snapshot = {
    helper: { ready: true, detail: "Preview mode", extensionCount: 2 },
    printers: [
      { name: "Zebra ZD421", device: "usb://zebra/ZD421", isZebraLike: true },
      { name: "TQ418_ZPL", device: "usb://zebra/TQ418", isZebraLike: true },
    ],
    printerStatus: { ready: true, selected: "Zebra ZD421", resolved: "Zebra ZD421", state: "connected", detail: "Preview mode" },
    settings: { customLabelSizes: [], lastLabelSize: "4x6", lastPrinter: "Auto" },
    pdfBackend: "Preview",
    selectedPrinter: "Auto",
  };
  const answers = [
    ["bootstrap_state", {}, snapshot],
    ["refresh_environment", { requestedPrinter: "TQ418_ZPL" }, snapshot],
    ["save_preferences", { printer: "TQ418_ZPL", label: "2x1", saveCustomLabel: false },
      { customLabelSizes: [], lastLabelSize: "2x1", lastPrinter: "TQ418_ZPL" }],
    ["save_preferences", { printer: null, label: "" }, { customLabelSizes: [], lastLabelSize: "4x6", lastPrinter: "Auto" }],
    ["save_custom_label", { label: " 5X3 in " }, { customLabelSizes: ["5x3"], lastLabelSize: "5x3", lastPrinter: "Auto" }],
    ["get_driver_status", { queueName: "My_Zebra" }, {
      queueName: "My_Zebra", queueInstalled: false, device: null, filterInstalled: false,
      filterPath: "/Library/Printers/Sorvane/Filters/sorvane-filter", ppdInstalled: false,
      ppdPath: "/Library/Printers/Sorvane/PPDs/Sorvane_TQ418.ppd", bundledFilterPath: null, bundledFilterReady: false,
    }],
    ["open_help_url", { url: "https://example.invalid/other" }, null],
    ["open_help_url", {}, null],
  ];
  for (const [command, args, expected] of answers) {
    const answer = await page.previewAnswer(command, args);
    // Member order is part of the record.
    assert.equal(JSON.stringify(answer), JSON.stringify(expected), command);
  }
  assert.equal((await page.previewAnswer("get_driver_status", {})).queueName, "Sorvane_TQ418");
  assert.deepEqual(plain(opened), [
    ["https://example.invalid/other", "_blank", "noopener,noreferrer"],
    [page.HELP_URL, "_blank", "noopener,noreferrer"],
  ]);

  const failures = [
    ["render_pdf_page", { path: "/x.pdf", pageIndex: 1 }, "No label file is loaded."],
    ["install_system_driver", { device: "usb://x" }, "System driver install requires the packaged Mac app."],
    ["uninstall_system_driver", {}, "System driver install requires the packaged Mac app."],
    ["choose_pdf", {}, "The desktop bridge is not available in preview mode."],
    ["import_pdf_data", { filename: "a.pdf", dataBase64: "" }, "The desktop bridge is not available in preview mode."],
    ["print_pdf", { request: { path: "/x.pdf" } }, "The desktop bridge is not available in preview mode."],
  ];
  for (const [command, args, message] of failures) {
    await assert.rejects(page.previewAnswer(command, args), (error) => page.errorMessage(error, "") === message, command);
  }

  // With a document loaded, a page change answers that document at the asked page.
  page.state.pdf = { path: "/x.pdf", fileName: "x.pdf", pageCount: 3, currentPageIndex: 0, previewDataUrl: "data:,", backend: "B" };
  assert.equal((await page.previewAnswer("render_pdf_page", { path: "/x.pdf", pageIndex: 2 })).currentPageIndex, 2);
  assert.equal((await page.previewAnswer("render_pdf_page", { path: "/x.pdf" })).currentPageIndex, 0);
});
