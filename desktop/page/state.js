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
