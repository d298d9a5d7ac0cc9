// The one state record the page is drawn from, and the readings of it that every part uses.
// Handlers and flows change it; only render.js writes the page from it.
import { AUTO_PRINTER, DEFAULT_LABEL, DEFAULT_QUEUE } from "./strings.js";
import { detectInitialLocale, displayLabel, translate } from "./helpers.js";

export const state = {
  locale: detectInitialLocale(),
  zoom: 100,
  copies: 1,
  dpi: 203,
  threshold: 130,
  darkness: 15,
  speed: 4,
  // The converter's choices, remembered in the settings; their defaults are the converter's.
  fit: "contain",
  rotate: "auto",
  dither: "barcode",
  // Which pages print: "current", "all" or "range" (the text as typed).
  pageMode: "all",
  pageRange: "",
  // What the selection makes: { pages, labels } once counted, else null; the reason when the
  // range does not read.
  labelCount: null,
  pageRangeError: "",
  // The preview shows the document ("document") or the label as it prints ("label").
  previewMode: "document",
  labelPreview: null,
  labelPreviewError: "",
  // The typed custom size as printing reads it, or why it does not read.
  customSizeReading: null,
  customSizeError: "",
  drawerOpen: false,
  busy: false,
  driverBusy: false,
  // The user chose or typed the driver's device; until then a queue that exists brings its own.
  driverDeviceChosen: false,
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

export function t(key, values = {}) {
  return translate(state.locale, key, values);
}

export function labelDisplay(value) {
  return displayLabel(state.locale, value);
}

export function currentPageIndex() {
  return Number(state.pdf?.currentPageIndex) || 0;
}

export function pageCount() {
  return Number(state.pdf?.pageCount) || 0;
}

// How many labels the print button sends: pages x copies, or null while a range does not read.
export function labelsToPrint() {
  if (!state.pdf) return null;
  if (state.pageMode === "current") return state.copies;
  if (state.pageMode === "all") return pageCount() * state.copies;
  return state.labelCount ? state.labelCount.pages * state.copies : null;
}

export function pagesToPrint() {
  if (!state.pdf) return 0;
  if (state.pageMode === "current") return 1;
  if (state.pageMode === "all") return pageCount();
  return state.labelCount?.pages ?? 0;
}
