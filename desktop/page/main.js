// The page's script: keeps one state record, redraws the whole page from it after every change,
// and turns the user's actions into backend commands through the window's bridge. Opened
// outside the window (no bridge), it answers its own commands with sample data: preview mode.
//
// A classic-compatible module (no imports, no exports) so that `node --check` reads it and the
// tests can load the pure helpers below into node without a DOM.
"use strict";

// ---- Constants ----

const BUILT_IN_LABELS = [
  { value: "4x6", en: "4 × 6 in", zh: "4×6" },
  { value: "4x8", en: "4 × 8 in", zh: "4×8" },
  { value: "4x3", en: "4 × 3 in", zh: "4×3" },
  { value: "4x2", en: "4 × 2 in", zh: "4×2" },
  { value: "3x2", en: "3 × 2 in", zh: "3×2" },
  { value: "2.25x1.25", en: "2.25 × 1.25 in", zh: "2.25×1.25" },
  { value: "2x1", en: "2 × 1 in", zh: "2×1" },
];
const COPY_LIMIT = 99;
const ZOOM_MIN = 50;
const ZOOM_MAX = 200;
const ZOOM_STEP = 10;
// The backend opens the same address when it is asked without one.
const HELP_URL = "https://sorvane.com/help";
const SUPPORTED_LABEL_EXTENSIONS = ["pdf", "gif", "png", "jpg", "jpeg", "tif", "tiff", "txt"];
const MOCK_SNAPSHOT = {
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

const LOCALE_KEY = "sorvane-locale";
const AUTO_PRINTER = "Auto";
const NO_PRINTER = "__none__";
const MANUAL_DEVICE = "__manual__";
const DEFAULT_QUEUE = "Sorvane_TQ418";
const DEFAULT_LABEL = "4x6";
const TOAST_MS = 3800;
const PREVIEW_UNAVAILABLE = "The desktop bridge is not available in preview mode.";
const PREVIEW_DRIVER_ERROR = "System driver install requires the packaged Mac app.";
const PREVIEW_NO_DOCUMENT = "No label file is loaded.";
const ADVANCED_LIMITS = {
  threshold: { min: 0, max: 255, fallback: 130 },
  darkness: { min: 0, max: 30, fallback: 15 },
  speed: { min: 1, max: 14, fallback: 4 },
};

const STRINGS = {
  zh: {
    navPrint: "打印",
    navSettings: "设置",
    navHelp: "帮助",
    serviceTitle: "Helper 状态",
    settingsTitle: "打印设置",
    printerLabel: "打印机",
    labelLabel: "标签尺寸",
    qualityLabel: "打印质量",
    copiesLabel: "份数",
    printAction: "开始打印",
    printingAction: "打印中...",
    printNoteIdle: "打开标签文件后选择打印机和标签尺寸，然后开始打印。",
    printNoteReady: "标签文件已载入，可以直接打印。",
    printerBadgeReady: "打印机：已连接",
    printerBadgeSelect: "打印机：请选择",
    printerBadgeMissing: "打印机：未连接",
    printerBadgeIssue: "打印机：需要检查",
    printerNeedsSelection: "请选择打印机",
    emptyTitle: "未加载标签",
    emptyBody: "拖入 PDF、图片或 data:image 文本，或从磁盘打开文件。",
    openPdf: "打开标签文件",
    closeDrawer: "关闭设置面板",
    advancedTitle: "高级设置",
    customSizeLabel: "自定义尺寸",
    saveSize: "保存尺寸",
    thresholdLabel: "阈值",
    darknessLabel: "黑度",
    speedLabel: "速度",
    driverTitle: "系统驱动",
    driverQueueLabel: "队列名称",
    driverDeviceLabel: "设备 URI",
    driverDevicePlaceholder: "usb://Zebra... 或 socket://192.168.1.10:9100",
    driverMakeDefault: "设为默认打印机",
    driverInstall: "一键安装系统驱动",
    driverInstalling: "正在安装（需管理员密码）...",
    driverUninstall: "卸载驱动",
    driverUninstalling: "正在卸载...",
    driverHint: "安装后可在任意 App 的系统打印对话框中选择此队列。需要管理员密码。",
    driverStatusUnknown: "正在检查驱动状态…",
    driverStatusReady: "已安装：{queue} · {device}",
    driverStatusMissing: "未安装系统驱动。选择打印机设备后点击安装。",
    driverStatusPartial: "驱动文件不完整，请重新安装。",
    driverStatusNoBundle: "未找到内嵌 filter，请用 build_mac_app.sh 重新打包。",
    driverInstalled: "系统驱动已安装：{queue}",
    driverUninstalled: "已卸载系统驱动：{queue}",
    driverInstallError: "安装系统驱动失败。",
    driverUninstallError: "卸载系统驱动失败。",
    driverNeedDevice: "请先选择或填写设备 URI。",
    latestPreviewMeta: "第 {current} / {pages} 页 · {backend}",
    helperSummary: "本地 Helper 已就绪。",
    helperSummaryIssue: "本地 Helper 需要处理。",
    serviceSecondary: "扩展 ID：{count}",
    serviceSecondaryIssue: "请检查本地桥接注册状态",
    autoPrinter: "自动",
    noPrinters: "未检测到打印机",
    customSaved: "已保存尺寸 {label}。",
    pdfLoaded: "已载入 {name}。",
    printSuccess: "已发送 {pages} 页到打印机。",
    printError: "打印失败。",
    helperOpened: "已打开帮助页面。",
    settingsHint: "窄窗下可从这里打开打印设置。",
    dropHint: "释放鼠标即可载入这个标签文件。",
    unsupportedFile: "请使用 PDF、GIF、PNG、JPG、TIFF，或包含 data:image 的 TXT 文件。",
    prevPage: "上一页",
    nextPage: "下一页",
    pageChanged: "已切换到第 {page} 页。",
  },
  en: {
    navPrint: "Print",
    navSettings: "Settings",
    navHelp: "Help",
    serviceTitle: "Helper Status",
    settingsTitle: "Print Settings",
    printerLabel: "Printer",
    labelLabel: "Label Size",
    qualityLabel: "Print Quality",
    copiesLabel: "Copies",
    printAction: "Print Label",
    printingAction: "Printing...",
    printNoteIdle: "Open a label file, choose a printer and label size, then print.",
    printNoteReady: "Label file loaded. Ready to print.",
    printerBadgeReady: "Printer: Ready",
    printerBadgeSelect: "Printer: Select printer",
    printerBadgeMissing: "Printer: Not connected",
    printerBadgeIssue: "Printer: Check status",
    printerNeedsSelection: "Select a printer",
    emptyTitle: "No label loaded",
    emptyBody: "Drag a PDF, image, or data:image text file here, or open one from disk.",
    openPdf: "Open Label File",
    closeDrawer: "Close settings panel",
    advancedTitle: "Advanced",
    customSizeLabel: "Custom Size",
    saveSize: "Save Size",
    thresholdLabel: "Threshold",
    darknessLabel: "Darkness",
    speedLabel: "Speed",
    driverTitle: "System Driver",
    driverQueueLabel: "Queue Name",
    driverDeviceLabel: "Device URI",
    driverDevicePlaceholder: "usb://Zebra... or socket://192.168.1.10:9100",
    driverMakeDefault: "Make default printer",
    driverInstall: "Install System Driver",
    driverInstalling: "Installing (admin password required)...",
    driverUninstall: "Uninstall Driver",
    driverUninstalling: "Uninstalling...",
    driverHint: "After install, any macOS app can print via the system Print dialog. Admin password required.",
    driverStatusUnknown: "Checking driver status…",
    driverStatusReady: "Installed: {queue} · {device}",
    driverStatusMissing: "System driver not installed. Pick a device URI, then install.",
    driverStatusPartial: "Driver files are incomplete. Reinstall the driver.",
    driverStatusNoBundle: "Bundled filter missing. Rebuild with build_mac_app.sh.",
    driverInstalled: "System driver installed: {queue}",
    driverUninstalled: "System driver removed: {queue}",
    driverInstallError: "Could not install the system driver.",
    driverUninstallError: "Could not uninstall the system driver.",
    driverNeedDevice: "Choose or enter a device URI first.",
    latestPreviewMeta: "Page {current} of {pages} · {backend}",
    helperSummary: "Local helper is ready.",
    helperSummaryIssue: "Local helper needs attention.",
    serviceSecondary: "Extension IDs: {count}",
    serviceSecondaryIssue: "Check native bridge registration",
    autoPrinter: "Auto",
    noPrinters: "No printers found",
    customSaved: "Saved size {label}.",
    pdfLoaded: "Loaded {name}.",
    printSuccess: "Sent {pages} page(s) to the printer.",
    printError: "Printing failed.",
    helperOpened: "Opened the help page.",
    settingsHint: "Use this to open print settings in the compact layout.",
    dropHint: "Drop to load this label file.",
    unsupportedFile: "Use PDF, GIF, PNG, JPG, TIFF, or TXT data:image files.",
    prevPage: "Previous page",
    nextPage: "Next page",
    pageChanged: "Switched to page {page}.",
  },
};

// Texts that are not in the string table.
const MANUAL_DEVICE_TEXT = { zh: "手动输入 URI", en: "Manual URI" };
const LANGUAGE_BUTTON_TEXT = { zh: "EN/中文", en: "中文/EN" };
const PAGE_TITLE = "Sorvane for Zebra";
const SERVICE_READY_COLOR = "#22c55e";
const SERVICE_ISSUE_COLOR = "#f59e0b";

// ---- Pure helpers (no DOM) ----

// Storage can be missing or refuse access (a page opened from disk, storage turned off).
function pageStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function detectInitialLocale(storage = pageStorage(), preferences = globalThis.navigator) {
  let stored = null;
  try {
    stored = storage ? storage.getItem(LOCALE_KEY) : null;
  } catch {
    stored = null;
  }
  if (stored === "zh" || stored === "en") return stored;
  const languages = preferences?.languages;
  const first = languages && languages.length > 0 ? languages[0] : preferences?.language || "en";
  return String(first).toLowerCase().startsWith("zh") ? "zh" : "en";
}

function lookup(table, key) {
  return table && Object.hasOwn(table, key) ? table[key] : undefined;
}

function translate(locale, key, values = {}) {
  let text = lookup(STRINGS[locale], key) ?? lookup(STRINGS.en, key) ?? String(key);
  for (const [name, value] of Object.entries(values ?? {})) {
    text = text.split(`{${name}}`).join(String(value));
  }
  return text;
}

function canonicalizeLabel(value) {
  return String(value ?? "").trim().toLowerCase().replaceAll("in", "").replaceAll(" ", "");
}

function mergeLabels(customSizes) {
  const labels = BUILT_IN_LABELS.map((entry) => entry.value);
  for (const entry of Array.isArray(customSizes) ? customSizes : []) {
    const label = canonicalizeLabel(entry);
    if (label !== "" && !labels.includes(label)) labels.push(label);
  }
  return labels;
}

function displayLabel(locale, value) {
  const canonical = canonicalizeLabel(value);
  const builtIn = BUILT_IN_LABELS.find((entry) => entry.value === canonical);
  if (builtIn) return locale === "zh" ? builtIn.zh : builtIn.en;
  return canonical !== "" ? canonical : String(value ?? "");
}

function errorMessage(error, fallback) {
  if (typeof error === "string" && error.trim() !== "") return error;
  if (error !== null && typeof error === "object" && typeof error.message === "string" && error.message !== "") {
    return error.message;
  }
  if (error === undefined || error === null || error === "") return fallback;
  try {
    const json = JSON.stringify(error);
    if (json !== undefined) return json;
  } catch {
    // Cyclic or otherwise unwritable: the plain text form below.
  }
  return String(error);
}

// The extension decides before anything is read; a name without a dot is its own extension.
function fileExtension(name) {
  const text = String(name ?? "");
  return text.slice(text.lastIndexOf(".") + 1).toLowerCase();
}

function isSupportedLabelFile(name) {
  return SUPPORTED_LABEL_EXTENSIONS.includes(fileExtension(name));
}

// Standard base64 with "=" padding and no line breaks, in slices so large files do not
// overflow the argument list of String.fromCharCode.
function encodeBase64(bytes) {
  const slice = 0x8000;
  let binary = "";
  for (let start = 0; start < bytes.length; start += slice) {
    binary += String.fromCharCode.apply(null, bytes.subarray(start, start + slice));
  }
  return btoa(binary);
}

// A decimal whole number from what was typed: leading digits count, nothing readable gives
// the default, and the result is kept inside the field's range.
function clampWhole(text, { min, max, fallback }) {
  const number = Number.parseInt(String(text ?? ""), 10);
  if (Number.isNaN(number)) return fallback;
  return Math.min(max, Math.max(min, number));
}

function nonEmpty(value) {
  return typeof value === "string" && value !== "" ? value : "";
}

function clone(value) {
  return JSON.parse(JSON.stringify(value));
}

// ---- State ----

const state = {
  locale: detectInitialLocale(),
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
  printerStatus: { ready: false, selected: AUTO_PRINTER, resolved: null, state: "not_checked", detail: "" },
  selectedPrinter: AUTO_PRINTER,
  labels: [],
  selectedLabel: DEFAULT_LABEL,
  pdf: null,
  driver: {
    queueName: DEFAULT_QUEUE,
    queueInstalled: false,
    device: null,
    filterInstalled: false,
    ppdInstalled: false,
    bundledFilterReady: false,
    loaded: false,
  },
};

function t(key, values = {}) {
  return translate(state.locale, key, values);
}

function labelDisplay(value) {
  return displayLabel(state.locale, value);
}

// ---- Backend ----

// Looked up once: a page without the window's bridge stays in preview mode for its whole life.
const bridge = typeof globalThis.sorvaneInvoke === "function" ? globalThis.sorvaneInvoke : null;

async function call(command, args = {}) {
  if (!bridge) return previewAnswer(command, args ?? {});
  try {
    return await bridge.call(globalThis, command, args);
  } catch (error) {
    // Backend failures reach the flows as their message text.
    throw error instanceof Error ? error.message : error;
  }
}

async function previewAnswer(command, args) {
  switch (command) {
    case "bootstrap_state":
    case "refresh_environment":
      return clone(MOCK_SNAPSHOT);
    case "save_preferences":
      return {
        ...clone(MOCK_SNAPSHOT.settings),
        lastLabelSize: nonEmpty(args.label) || state.selectedLabel,
        lastPrinter: nonEmpty(args.printer) || state.selectedPrinter,
      };
    case "save_custom_label": {
      const label = canonicalizeLabel(args.label);
      const sizes = clone(MOCK_SNAPSHOT.settings.customLabelSizes);
      if (label !== "" && !sizes.includes(label)) sizes.push(label);
      return { ...clone(MOCK_SNAPSHOT.settings), customLabelSizes: sizes, lastLabelSize: label };
    }
    case "render_pdf_page": {
      if (!state.pdf) throw PREVIEW_NO_DOCUMENT;
      const pageIndex = Number.isInteger(args.pageIndex) ? args.pageIndex : state.pdf.currentPageIndex ?? 0;
      return { ...state.pdf, currentPageIndex: pageIndex };
    }
    case "open_help_url":
      globalThis.open(nonEmpty(args.url) || HELP_URL, "_blank", "noopener,noreferrer");
      return null;
    case "get_driver_status":
      return {
        queueName: nonEmpty(args.queueName) || DEFAULT_QUEUE,
        queueInstalled: false,
        device: null,
        filterInstalled: false,
        filterPath: "/Library/Printers/Sorvane/Filters/sorvane-filter",
        ppdInstalled: false,
        ppdPath: "/Library/Printers/Sorvane/PPDs/Sorvane_TQ418.ppd",
        bundledFilterPath: null,
        bundledFilterReady: false,
      };
    case "install_system_driver":
    case "uninstall_system_driver":
      throw PREVIEW_DRIVER_ERROR;
    default:
      throw PREVIEW_UNAVAILABLE;
  }
}

// ---- Page elements (looked up once by main) ----

const ELEMENT_IDS = [
  "app", "serviceDot", "servicePrimary", "serviceSecondary",
  "openPdfButton", "zoomOutButton", "zoomValueButton", "zoomInButton", "languageButton",
  "dropzone", "previewEmptyState", "previewLoadedState", "fileName", "fileMeta",
  "prevPageButton", "pageIndicator", "nextPageButton", "previewImage",
  "drawerBackdrop", "settingsPanel", "drawerCloseButton", "bridgeBadge", "bridgeBadgeText",
  "printerSelect", "labelSelect", "dpi203Button", "dpi300Button",
  "copiesDownButton", "copiesValue", "copiesUpButton", "printButton", "printButtonText", "printNote",
  "driverStatusText", "driverQueueInput", "driverDeviceSelect", "driverDeviceInput",
  "driverDefaultCheckbox", "installDriverButton", "installDriverButtonText", "uninstallDriverButton",
  "advancedPanel", "customLabelInput", "saveCustomLabelButton",
  "thresholdInput", "darknessInput", "speedInput", "toast",
];
const el = {};
let navButtons = [];
let toastTimer = null;

function isCompact() {
  return globalThis.innerWidth <= 760;
}

// ---- Rendering ----

function setOptions(select, entries) {
  select.replaceChildren(...entries.map(([value, text]) => {
    const option = document.createElement("option");
    option.value = value;
    option.textContent = text;
    return option;
  }));
}

function renderLanguage() {
  document.documentElement.lang = state.locale === "zh" ? "zh-CN" : "en";
  document.title = PAGE_TITLE;
  for (const node of document.querySelectorAll("[data-i18n]")) node.textContent = t(node.dataset.i18n);
  for (const node of document.querySelectorAll("[data-i18n-aria]")) node.setAttribute("aria-label", t(node.dataset.i18nAria));
  for (const node of document.querySelectorAll("[data-i18n-placeholder]")) node.placeholder = t(node.dataset.i18nPlaceholder);
}

function renderPrinters() {
  const entries = [[AUTO_PRINTER, t("autoPrinter")]];
  if (state.printers.length === 0) entries.push([NO_PRINTER, t("noPrinters")]);
  for (const printer of state.printers) entries.push([String(printer?.name ?? ""), String(printer?.name ?? "")]);
  setOptions(el.printerSelect, entries);
  const listed = entries.some(([value]) => value === state.selectedPrinter);
  el.printerSelect.value = listed ? state.selectedPrinter : AUTO_PRINTER;
}

function renderLabels() {
  setOptions(el.labelSelect, state.labels.map((label) => [label, labelDisplay(label)]));
  el.labelSelect.value = state.selectedLabel;
  if (!state.labels.includes(state.selectedLabel)) el.labelSelect.selectedIndex = -1;
}

function printerOkay() {
  return state.printers.length > 0 && state.printerStatus?.ready === true;
}

function renderStatus() {
  const helperReady = state.helper?.ready === true;
  el.serviceDot.style.backgroundColor = helperReady ? SERVICE_READY_COLOR : SERVICE_ISSUE_COLOR;
  el.servicePrimary.textContent = t(helperReady ? "helperSummary" : "helperSummaryIssue");
  el.serviceSecondary.textContent = helperReady
    ? t("serviceSecondary", { count: state.helper.extensionCount ?? 0 })
    : t("serviceSecondaryIssue");

  const okay = printerOkay();
  el.bridgeBadge.classList.toggle("bridge-badge--warning", !okay);
  let badge = "printerBadgeIssue";
  if (state.printerStatus?.ready === true) badge = "printerBadgeReady";
  else if (state.printers.length === 0 || state.printerStatus?.state === "not_found") badge = "printerBadgeMissing";
  else if (state.selectedPrinter === AUTO_PRINTER) badge = "printerBadgeSelect";
  el.bridgeBadgeText.textContent = t(badge);

  let note = "printerNeedsSelection";
  if (!state.pdf) note = "printNoteIdle";
  else if (okay) note = "printNoteReady";
  el.printNote.textContent = t(note);
}

function renderPreview() {
  const pdf = state.pdf;
  el.previewEmptyState.classList.toggle("hidden", Boolean(pdf));
  el.previewLoadedState.classList.toggle("hidden", !pdf);
  document.documentElement.style.setProperty("--zoom-scale", String(state.zoom / 100));
  el.zoomValueButton.textContent = `${state.zoom}%`;
  if (!pdf) {
    el.previewImage.removeAttribute("src");
    el.fileName.textContent = "";
    el.fileMeta.textContent = "";
    el.pageIndicator.textContent = "1 / 1";
    return;
  }
  const index = currentPageIndex();
  const url = String(pdf.previewDataUrl ?? "");
  if (el.previewImage.getAttribute("src") !== url) el.previewImage.src = url;
  el.fileName.textContent = String(pdf.fileName ?? "");
  el.fileMeta.textContent = t("latestPreviewMeta", { current: index + 1, pages: pdf.pageCount, backend: pdf.backend });
  el.pageIndicator.textContent = `${index + 1} / ${pdf.pageCount}`;
}

function currentPageIndex() {
  return Number(state.pdf?.currentPageIndex) || 0;
}

function pageCount() {
  return Number(state.pdf?.pageCount) || 0;
}

function renderControls() {
  el.languageButton.textContent = LANGUAGE_BUTTON_TEXT[state.locale];
  el.dpi203Button.classList.toggle("is-active", state.dpi === 203);
  el.dpi300Button.classList.toggle("is-active", state.dpi === 300);
  el.copiesValue.textContent = String(state.copies);
  el.thresholdInput.value = String(state.threshold);
  el.darknessInput.value = String(state.darkness);
  el.speedInput.value = String(state.speed);

  el.printButton.disabled = !state.pdf || state.printerStatus?.ready !== true || state.busy;
  el.printButtonText.textContent = t(state.busy ? "printingAction" : "printAction");

  const index = currentPageIndex();
  el.prevPageButton.disabled = !state.pdf || state.busy || index <= 0;
  el.nextPageButton.disabled = !state.pdf || state.busy || index >= pageCount() - 1;
}

function preferredDriverDevice() {
  const typed = el.driverDeviceInput.value.trim();
  if (typed) return typed;
  if (nonEmpty(state.driver.device)) return state.driver.device;
  const selected = state.printers.find((printer) => printer?.name === state.selectedPrinter);
  if (nonEmpty(selected?.device)) return selected.device;
  const zebra = state.printers.find((printer) => printer?.isZebraLike === true && nonEmpty(printer?.device));
  if (zebra) return zebra.device;
  return nonEmpty(state.printers[0]?.device);
}

function renderDriverDevices() {
  const previous = el.driverDeviceInput.value.trim() || preferredDriverDevice();
  const entries = [[MANUAL_DEVICE, MANUAL_DEVICE_TEXT[state.locale]]];
  const seen = new Set();
  for (const printer of state.printers) {
    const device = nonEmpty(printer?.device);
    if (!device || seen.has(device)) continue;
    seen.add(device);
    entries.push([device, `${printer.name} · ${device}`]);
  }
  setOptions(el.driverDeviceSelect, entries);

  let chosen = MANUAL_DEVICE;
  if (previous && seen.has(previous)) chosen = previous;
  else if (!previous && entries.length > 1) chosen = entries[1][0];
  el.driverDeviceSelect.value = chosen;

  if (chosen !== MANUAL_DEVICE) el.driverDeviceInput.value = chosen;
  else if (el.driverDeviceInput.value === "") el.driverDeviceInput.value = previous;
}

function renderDriverStatus() {
  const driver = state.driver;
  const line = el.driverStatusText;
  line.classList.remove("is-ready", "is-warn");
  if (!driver.loaded) {
    line.textContent = t("driverStatusUnknown");
  } else if (!driver.bundledFilterReady) {
    line.textContent = t("driverStatusNoBundle");
    line.classList.add("is-warn");
  } else if (driver.queueInstalled && driver.filterInstalled && driver.ppdInstalled) {
    line.textContent = t("driverStatusReady", { queue: driver.queueName || DEFAULT_QUEUE, device: driver.device || "—" });
    line.classList.add("is-ready");
  } else if (driver.queueInstalled || driver.filterInstalled || driver.ppdInstalled) {
    line.textContent = t("driverStatusPartial");
    line.classList.add("is-warn");
  } else {
    line.textContent = t("driverStatusMissing");
  }
}

function renderDriverCard() {
  if (document.activeElement !== el.driverQueueInput) {
    el.driverQueueInput.value = state.driver.queueName || DEFAULT_QUEUE;
  }
  renderDriverDevices();
  renderDriverStatus();
  const anyBusy = state.busy || state.driverBusy;
  el.installDriverButton.disabled = anyBusy || !state.driver.bundledFilterReady;
  el.uninstallDriverButton.disabled = anyBusy;
  el.installDriverButtonText.textContent = t(state.driverBusy ? "driverInstalling" : "driverInstall");
  el.uninstallDriverButton.textContent = t(state.driverBusy ? "driverUninstalling" : "driverUninstall");
}

function renderDrawer() {
  const open = isCompact() && state.drawerOpen;
  el.app.classList.toggle("drawer-open", open);
  el.drawerBackdrop.classList.toggle("hidden", !open);
}

function renderNavigation() {
  for (const button of navButtons) button.classList.toggle("is-active", button.dataset.nav === state.activeNav);
}

// The one function that writes the page, always from the whole state.
function render() {
  renderLanguage();
  renderPrinters();
  renderLabels();
  renderStatus();
  renderPreview();
  renderControls();
  renderDriverCard();
  renderDrawer();
  renderNavigation();
}

function showToast(message, kind = "info") {
  el.toast.textContent = message;
  el.toast.classList.toggle("is-error", kind === "error");
  el.toast.classList.remove("hidden");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.toast.classList.add("hidden"), TOAST_MS);
}

// ---- Flows ----

function applySnapshot(snapshot) {
  if (!snapshot || typeof snapshot !== "object") return;
  if (snapshot.helper) state.helper = snapshot.helper;
  if (snapshot.printerStatus) state.printerStatus = snapshot.printerStatus;
  if (Array.isArray(snapshot.printers)) state.printers = snapshot.printers;
  const selected = nonEmpty(snapshot.selectedPrinter);
  if (selected) state.selectedPrinter = selected;
  const settings = snapshot.settings ?? {};
  if (nonEmpty(settings.lastLabelSize)) state.selectedLabel = settings.lastLabelSize;
  if (nonEmpty(settings.lastPrinter) && !selected) state.selectedPrinter = settings.lastPrinter;
  state.labels = mergeLabels(Array.isArray(settings.customLabelSizes) ? settings.customLabelSizes : state.labels);
}

async function bootstrap() {
  const snapshot = await call("bootstrap_state");
  const settings = snapshot?.settings ?? {};
  applySnapshot({
    ...snapshot,
    selectedPrinter: nonEmpty(settings.lastPrinter) || nonEmpty(snapshot?.selectedPrinter) || AUTO_PRINTER,
  });
  state.selectedLabel = nonEmpty(settings.lastLabelSize) || DEFAULT_LABEL;
  state.labels = mergeLabels(settings.customLabelSizes ?? []);
  render();
  await refreshDriverStatus();
}

async function refreshEnvironment() {
  applySnapshot(await call("refresh_environment", { requestedPrinter: state.selectedPrinter }));
  render();
}

async function savePreferences(saveCustomLabel = false) {
  const settings = await call("save_preferences", {
    printer: state.selectedPrinter,
    label: state.selectedLabel,
    saveCustomLabel,
  });
  state.labels = mergeLabels(settings?.customLabelSizes ?? []);
  if (nonEmpty(settings?.lastLabelSize)) state.selectedLabel = settings.lastLabelSize;
  if (nonEmpty(settings?.lastPrinter)) state.selectedPrinter = settings.lastPrinter;
  render();
}

function loadPdf(answer) {
  if (answer === null || answer === undefined) return;
  state.pdf = { ...answer, currentPageIndex: answer.currentPageIndex ?? 0 };
  state.zoom = 100;
  render();
  showToast(t("pdfLoaded", { name: answer.fileName }));
}

async function choosePdf() {
  state.busy = true;
  render();
  try {
    loadPdf(await call("choose_pdf"));
  } catch (error) {
    showToast(errorMessage(error, t("printError")), "error");
  } finally {
    state.busy = false;
    render();
  }
}

async function handleDroppedFiles(files) {
  const file = files?.[0];
  if (!file || !isSupportedLabelFile(file.name)) {
    showToast(t("unsupportedFile"), "error");
    return;
  }
  state.busy = true;
  render();
  try {
    const dataBase64 = encodeBase64(new Uint8Array(await file.arrayBuffer()));
    loadPdf(await call("import_pdf_data", { filename: file.name, dataBase64 }));
  } catch (error) {
    showToast(errorMessage(error, t("printError")), "error");
  } finally {
    state.busy = false;
    render();
  }
}

async function changePreviewPage(target) {
  if (!state.pdf || state.busy) return;
  const last = Math.max(0, pageCount() - 1);
  const index = Math.min(Math.max(Math.trunc(target), 0), last);
  if (index === currentPageIndex()) return;
  state.busy = true;
  render();
  try {
    const answer = await call("render_pdf_page", { path: state.pdf.path, pageIndex: index });
    state.pdf = { ...state.pdf, ...answer, currentPageIndex: answer?.currentPageIndex ?? index };
    render();
    showToast(t("pageChanged", { page: currentPageIndex() + 1 }));
  } catch (error) {
    showToast(errorMessage(error, t("printError")), "error");
  } finally {
    state.busy = false;
    render();
  }
}

async function printPdf() {
  if (!state.pdf) return;
  state.busy = true;
  render();
  try {
    const outcome = await call("print_pdf", {
      request: {
        path: state.pdf.path,
        printer: state.selectedPrinter,
        label: state.selectedLabel,
        dpi: state.dpi,
        copies: state.copies,
        threshold: state.threshold,
        darkness: state.darkness,
        speed: state.speed,
      },
    });
    showToast(t("printSuccess", { pages: outcome?.printedPages }));
    await savePreferences();
  } catch (error) {
    showToast(errorMessage(error, t("printError")), "error");
  } finally {
    state.busy = false;
    render();
  }
}

async function openHelp() {
  try {
    await call("open_help_url", { url: HELP_URL });
    showToast(t("helperOpened"));
  } catch (error) {
    showToast(errorMessage(error, String(error)), "error");
  }
}

function driverQueueName() {
  return el.driverQueueInput.value.trim() || DEFAULT_QUEUE;
}

async function refreshDriverStatus() {
  const queueName = driverQueueName();
  try {
    const status = await call("get_driver_status", { queueName });
    state.driver = {
      queueName: nonEmpty(status?.queueName) || queueName,
      queueInstalled: status?.queueInstalled === true,
      device: nonEmpty(status?.device) || null,
      filterInstalled: status?.filterInstalled === true,
      ppdInstalled: status?.ppdInstalled === true,
      bundledFilterReady: status?.bundledFilterReady === true,
      loaded: true,
    };
    if (el.driverDeviceInput.value.trim() === "" && state.driver.device) el.driverDeviceInput.value = state.driver.device;
  } catch {
    state.driver = { ...state.driver, loaded: true, bundledFilterReady: false };
  }
  render();
}

async function installSystemDriver() {
  const queueName = driverQueueName();
  const device = preferredDriverDevice();
  if (!device) {
    showToast(t("driverNeedDevice"), "error");
    return;
  }
  state.driverBusy = true;
  render();
  try {
    const installed = await call("install_system_driver", {
      queueName,
      device,
      makeDefault: el.driverDefaultCheckbox.checked,
    });
    const queue = nonEmpty(installed?.queueName) || queueName;
    showToast(t("driverInstalled", { queue }));
    // The new queue is selected even when the refresh fails.
    const environment = call("refresh_environment", { requestedPrinter: queue }).then(applySnapshot, () => {});
    await Promise.all([refreshDriverStatus(), environment]);
    state.selectedPrinter = queue;
  } catch (error) {
    showToast(errorMessage(error, t("driverInstallError")), "error");
  } finally {
    state.driverBusy = false;
    render();
  }
}

async function uninstallSystemDriver() {
  const queueName = driverQueueName();
  state.driverBusy = true;
  render();
  try {
    await call("uninstall_system_driver", { queueName, removeFiles: true });
    showToast(t("driverUninstalled", { queue: queueName }));
    await refreshDriverStatus();
    applySnapshot(await call("refresh_environment", { requestedPrinter: state.selectedPrinter }));
  } catch (error) {
    showToast(errorMessage(error, t("driverUninstallError")), "error");
  } finally {
    state.driverBusy = false;
    render();
  }
}

async function saveCustomLabel() {
  const size = el.customLabelInput.value.trim();
  if (!size) return;
  try {
    const settings = await call("save_custom_label", { label: size });
    state.labels = mergeLabels(settings?.customLabelSizes ?? []);
    state.selectedLabel = nonEmpty(settings?.lastLabelSize) || canonicalizeLabel(size);
    el.customLabelInput.value = "";
    render();
    showToast(t("customSaved", { label: state.selectedLabel }));
  } catch (error) {
    showToast(errorMessage(error, t("printError")), "error");
  }
}

// ---- Event handlers ----

function isTypingTarget(node) {
  if (!node || node === document.body) return false;
  const tag = node.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || node.isContentEditable === true;
}

function onArrowKey(event) {
  if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
  if (isTypingTarget(document.activeElement) || !state.pdf || state.busy) return;
  event.preventDefault();
  changePreviewPage(currentPageIndex() + (event.key === "ArrowLeft" ? -1 : 1));
}

function setAdvanced(field, input) {
  state[field] = clampWhole(input.value, ADVANCED_LIMITS[field]);
  render();
}

function onNavigation(section) {
  state.activeNav = section;
  if (section === "print") {
    state.drawerOpen = false;
  } else if (section === "settings") {
    if (isCompact()) {
      state.drawerOpen = true;
    } else {
      el.advancedPanel.open = true;
      showToast(t("settingsHint"));
    }
  } else if (section === "help") {
    openHelp();
  }
  render();
}

function onDragEnter(event) {
  event.preventDefault();
  if (event.dataTransfer) event.dataTransfer.dropEffect = "copy";
  el.dropzone.classList.add("is-dragging");
  showToast(t("dropHint"));
}

function onDragOver(event) {
  event.preventDefault();
  if (event.dataTransfer) event.dataTransfer.dropEffect = "copy";
}

function onDragLeave(event) {
  // Moving onto one of the card's own children is not leaving it.
  if (event.relatedTarget && el.dropzone.contains(event.relatedTarget)) return;
  el.dropzone.classList.remove("is-dragging");
}

function onDrop(event) {
  event.preventDefault();
  el.dropzone.classList.remove("is-dragging");
  const files = event.dataTransfer?.files;
  if (files && files.length > 0) handleDroppedFiles(files);
}

function wire() {
  for (const id of ELEMENT_IDS) el[id] = document.getElementById(id);
  navButtons = [...document.querySelectorAll("[data-nav]")];

  el.prevPageButton.addEventListener("click", () => changePreviewPage(currentPageIndex() - 1));
  el.nextPageButton.addEventListener("click", () => changePreviewPage(currentPageIndex() + 1));
  document.addEventListener("keydown", onArrowKey);

  el.languageButton.addEventListener("click", () => {
    state.locale = state.locale === "zh" ? "en" : "zh";
    try {
      pageStorage()?.setItem(LOCALE_KEY, state.locale);
    } catch {
      // Storage refused: the choice lasts until the page is closed.
    }
    render();
  });

  el.zoomOutButton.addEventListener("click", () => {
    state.zoom = Math.max(ZOOM_MIN, state.zoom - ZOOM_STEP);
    render();
  });
  el.zoomInButton.addEventListener("click", () => {
    state.zoom = Math.min(ZOOM_MAX, state.zoom + ZOOM_STEP);
    render();
  });
  el.zoomValueButton.addEventListener("click", () => {
    state.zoom = 100;
    render();
  });

  el.printerSelect.addEventListener("change", async () => {
    const value = el.printerSelect.value;
    state.selectedPrinter = value === NO_PRINTER ? AUTO_PRINTER : value;
    render();
    try {
      await savePreferences();
      await refreshEnvironment();
    } catch (error) {
      showToast(errorMessage(error, t("printError")), "error");
    }
  });
  el.labelSelect.addEventListener("change", async () => {
    state.selectedLabel = el.labelSelect.value;
    render();
    try {
      await savePreferences();
    } catch (error) {
      showToast(errorMessage(error, t("printError")), "error");
    }
  });

  el.dpi203Button.addEventListener("click", () => {
    state.dpi = 203;
    render();
  });
  el.dpi300Button.addEventListener("click", () => {
    state.dpi = 300;
    render();
  });
  el.copiesDownButton.addEventListener("click", () => {
    state.copies = Math.max(1, state.copies - 1);
    render();
  });
  el.copiesUpButton.addEventListener("click", () => {
    state.copies = Math.min(COPY_LIMIT, state.copies + 1);
    render();
  });

  el.thresholdInput.addEventListener("change", () => setAdvanced("threshold", el.thresholdInput));
  el.darknessInput.addEventListener("change", () => setAdvanced("darkness", el.darknessInput));
  el.speedInput.addEventListener("change", () => setAdvanced("speed", el.speedInput));

  el.driverDeviceSelect.addEventListener("change", () => {
    const value = el.driverDeviceSelect.value;
    if (value === MANUAL_DEVICE) el.driverDeviceInput.focus();
    else el.driverDeviceInput.value = value;
  });
  el.driverDeviceInput.addEventListener("input", () => {
    const typed = el.driverDeviceInput.value.trim();
    const listed = [...el.driverDeviceSelect.options].some((option) => option.value === typed && typed !== MANUAL_DEVICE);
    el.driverDeviceSelect.value = listed ? typed : MANUAL_DEVICE;
  });
  el.driverQueueInput.addEventListener("change", () => {
    state.driver = { ...state.driver, queueName: driverQueueName() };
    refreshDriverStatus();
  });
  el.installDriverButton.addEventListener("click", installSystemDriver);
  el.uninstallDriverButton.addEventListener("click", uninstallSystemDriver);

  el.saveCustomLabelButton.addEventListener("click", saveCustomLabel);
  el.printButton.addEventListener("click", printPdf);
  el.openPdfButton.addEventListener("click", choosePdf);

  const closeDrawer = () => {
    state.drawerOpen = false;
    render();
  };
  el.drawerBackdrop.addEventListener("click", closeDrawer);
  el.drawerCloseButton.addEventListener("click", closeDrawer);
  for (const button of navButtons) button.addEventListener("click", () => onNavigation(button.dataset.nav));

  globalThis.addEventListener("resize", () => {
    if (!isCompact()) state.drawerOpen = false;
    render();
  });

  el.dropzone.addEventListener("dragenter", onDragEnter);
  el.dropzone.addEventListener("dragover", onDragOver);
  el.dropzone.addEventListener("dragleave", onDragLeave);
  el.dropzone.addEventListener("drop", onDrop);
  // A file let go beside the preview must not replace the page with the file itself.
  document.addEventListener("dragover", (event) => {
    event.preventDefault();
    if (event.dataTransfer && !el.dropzone.contains(event.target)) event.dataTransfer.dropEffect = "none";
  });
  document.addEventListener("drop", (event) => event.preventDefault());
}

function main() {
  wire();
  render();
  bootstrap().catch((error) => showToast(errorMessage(error, String(error)), "error"));
}

// Without a document (node loading the helpers above) nothing is drawn or wired.
if (typeof document !== "undefined") main();
