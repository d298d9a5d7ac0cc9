// The page's modules that need no DOM, imported into node: translation, label texts, error
// texts, file names, base64, field clamping, the language rule and the preview-mode answers.
//
//   node helpers.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { importPage } from "./harness.mjs";

const strings = await importPage("strings.js");
const { STRINGS } = strings;
const {
  backendDisplayName, canonicalizeLabel, clampWhole, detectInitialLocale, encodeBase64, errorMessage, fileExtension, isSupportedLabelFile,
  mergeLabels, translate,
} = await importPage("helpers.js");
const { labelDisplay, state, t } = await importPage("state.js");
const { previewAnswer } = await importPage("backend.js");

test("every string key exists in both languages, and nothing else", () => {
  assert.deepEqual(Object.keys(STRINGS).sort(), ["en", "zh"]);
  assert.deepEqual(Object.keys(STRINGS.zh), Object.keys(STRINGS.en));
  for (const [key, text] of Object.entries(STRINGS.en)) {
    assert.equal(typeof text, "string", key);
    assert.notEqual(STRINGS.zh[key], "", key);
  }
});

test("t looks up the current language, then English, then the key, and fills every placeholder", () => {
  const cases = [
    { name: "placeholders filled", key: "latestPreviewMeta", values: { current: 2, pages: 5, backend: "Poppler" }, en: "Page 2 of 5 · Poppler", zh: "第 2 / 5 页 · Poppler" },
    { name: "values without a placeholder ignored", key: "pdfLoaded", values: { name: "a.pdf", other: 1 }, en: "Loaded a.pdf.", zh: "已载入 a.pdf。" },
    { name: "placeholder without a value stays", key: "driverStatusReady", values: { queue: "Q" }, en: "Installed: Q · {device}", zh: "已安装：Q · {device}" },
    { name: "no values", key: "navPrint", values: undefined, en: "Print", zh: "打印" },
    { name: "key in neither table", key: "noSuchKey", values: {}, en: "noSuchKey", zh: "noSuchKey" },
    { name: "inherited names are not keys", key: "toString", values: {}, en: "toString", zh: "toString" },
  ];
  for (const c of cases) {
    for (const locale of ["en", "zh"]) {
      state.locale = locale;
      assert.equal(t(c.key, c.values), c[locale], `${c.name} (${locale})`);
    }
  }
  // Every occurrence is replaced, and the value is written as text.
  assert.equal(translate("en", "x{a}y{a}", { a: 0 }), "x0y0");
});

test("the window's words say what is true on Linux", () => {
  const cases = [
    { key: "driverHint", en: "After install, any Linux app can print via the system Print dialog. Admin password required.", zh: "安装后可在任意 App 的系统打印对话框中选择此队列。需要管理员密码。" },
    { key: "driverStatusNoBundle", en: "Bundled filter missing. Reinstall the Sorvane package or run cmake --install.", zh: "未找到随附的 filter，请重新安装 Sorvane 软件包或运行 cmake --install。" },
  ];
  for (const c of cases) {
    assert.equal(STRINGS.en[c.key], c.en, c.key);
    assert.equal(STRINGS.zh[c.key], c.zh, c.key);
  }
  assert.equal(strings.PREVIEW_DRIVER_ERROR, "System driver install requires the installed Sorvane desktop app.");
  const every = [...Object.values(STRINGS.en), ...Object.values(STRINGS.zh), ...Object.values(strings).filter((v) => typeof v === "string")];
  for (const text of every) assert.doesNotMatch(text, /macOS|PDFKit|build_mac_app|Mac app|\bMac\b/, text);
});

test("the backend identifier is kept as a value, and a person is shown the renderer's true name", () => {
  const cases = [
    ["the PDF identifier", "macOS PDFKit", "Poppler"],
    ["a picture", "Image", "Image"],
    ["preview mode", "Preview", "Preview"],
    ["an identifier this page does not know", "Something New", "Something New"],
    ["nothing", undefined, ""],
    ["an inherited name is no identifier", "toString", "toString"],
  ];
  for (const [name, backend, shown] of cases) assert.equal(backendDisplayName(backend), shown, name);
});

test("a key missing from the Chinese table shows the English text", () => {
  const text = STRINGS.zh.printError;
  delete STRINGS.zh.printError;
  try {
    state.locale = "zh";
    assert.equal(t("printError"), "Printing failed.");
  } finally {
    STRINGS.zh.printError = text;
  }
});

test("label texts: canonical values, the list, and what the list shows", () => {
  const canonical = [
    [" 4X6 in ", "4x6"],
    ["4 x 6", "4x6"],
    ["2.25 X 1.25 IN", "2.25x1.25"],
    ["Pin", "p"],
    [null, ""],
    [undefined, ""],
    [4, "4"],
  ];
  for (const [input, expected] of canonical) assert.equal(canonicalizeLabel(input), expected, String(input));

  const builtIn = ["4x6", "4x8", "4x3", "4x2", "3x2", "2.25x1.25", "2x1"];
  assert.deepEqual([...mergeLabels([])], builtIn);
  assert.deepEqual([...mergeLabels(undefined)], builtIn);
  assert.deepEqual([...mergeLabels(["5x3", " 4X6 in ", "", "in", "5 x 3", "1.5x1"])], [...builtIn, "5x3", "1.5x1"]);

  const display = [
    ["4X6 in", "4 × 6 in", "4×6"],
    ["2.25x1.25", "2.25 × 1.25 in", "2.25×1.25"],
    ["2x1", "2 × 1 in", "2×1"],
    ["5 X 3", "5x3", "5x3"],
    ["  in ", "  in ", "  in "],
  ];
  for (const [value, en, zh] of display) {
    state.locale = "en";
    assert.equal(labelDisplay(value), en, value);
    state.locale = "zh";
    assert.equal(labelDisplay(value), zh, value);
  }
});

test("errorMessage: an error's message, the fallback for an error without one and for anything else", () => {
  const cases = [
    ["Error", new Error("Could not resolve HOME."), "Could not resolve HOME."],
    ["message kept as it came", new Error(" No such file: /x "), " No such file: /x "],
    ["TypeError", new TypeError("file.arrayBuffer is not a function"), "file.arrayBuffer is not a function"],
    ["DOMException", new DOMException("The file could not be read.", "NotReadableError"), "The file could not be read."],
    ["Error without message", new Error(""), "fallback"],
    ["text is not an error", "No such file: /x", "fallback"],
    ["number", 42, "fallback"],
    ["null", null, "fallback"],
    ["undefined", undefined, "fallback"],
  ];
  for (const [name, error, expected] of cases) assert.equal(errorMessage(error, "fallback"), expected, name);
});

test("dropped file names: the extension after the last dot decides", () => {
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
  for (const size of [0, 1, 2, 3, 4, 0x8000 - 1, 0x8000, 0x8000 * 3 + 5]) {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i += 1) bytes[i] = (i * 131 + 7) & 0xff;
    assert.equal(encodeBase64(bytes), Buffer.from(bytes).toString("base64"), `size ${size}`);
  }
});

test("advanced fields read leading digits and stay inside their ranges", () => {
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

test("preview mode answers every command from sample data", async (context) => {
  const opened = [];
  globalThis.open = (...args) => { opened.push(args); return null; };
  context.after(() => { delete globalThis.open; state.pdf = null; });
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
      filterPath: "/usr/lib/cups/filter/sorvane-filter", ppdInstalled: false,
      ppdPath: "/usr/share/ppd/sorvane/Sorvane_TQ418.ppd", bundledFilterPath: null, bundledFilterReady: false,
    }],
    ["open_help_url", { url: "https://example.invalid/other" }, null],
    ["open_help_url", {}, null],
  ];
  for (const [command, args, expected] of answers) {
    const answer = await previewAnswer(command, args);
    // Member order is part of the record.
    assert.equal(JSON.stringify(answer), JSON.stringify(expected), command);
  }
  assert.equal((await previewAnswer("get_driver_status", {})).queueName, "Sorvane_TQ418");
  assert.deepEqual(opened, [
    ["https://example.invalid/other", "_blank", "noopener,noreferrer"],
    ["https://sorvane.com/help", "_blank", "noopener,noreferrer"],
  ]);

  const failures = [
    ["render_pdf_page", { path: "/x.pdf", pageIndex: 1 }, "No label file is loaded."],
    ["install_system_driver", { device: "usb://x" }, "System driver install requires the installed Sorvane desktop app."],
    ["uninstall_system_driver", {}, "System driver install requires the installed Sorvane desktop app."],
    ["choose_pdf", {}, "The desktop bridge is not available in preview mode."],
    ["import_pdf_data", { filename: "a.pdf", dataBase64: "" }, "The desktop bridge is not available in preview mode."],
    ["print_pdf", { request: { path: "/x.pdf" } }, "The desktop bridge is not available in preview mode."],
  ];
  for (const [command, args, message] of failures) {
    await assert.rejects(previewAnswer(command, args), { name: "Error", message }, command);
  }

  // With a document loaded, a page change answers that document at the asked page.
  state.pdf = { path: "/x.pdf", fileName: "x.pdf", pageCount: 3, currentPageIndex: 0, previewDataUrl: "data:,", backend: "B" };
  assert.equal((await previewAnswer("render_pdf_page", { path: "/x.pdf", pageIndex: 2 })).currentPageIndex, 2);
  assert.equal((await previewAnswer("render_pdf_page", { path: "/x.pdf" })).currentPageIndex, 0);
});
