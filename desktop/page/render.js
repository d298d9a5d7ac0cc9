// Writing the page: every element is looked up once, and render() redraws all of it from the
// state record; nothing else here changes the state.
import {
  AUTO_PRINTER, DEFAULT_QUEUE, DITHER_CHOICES, FIT_CHOICES, LANGUAGE_BUTTON_TEXT, MANUAL_DEVICE, MANUAL_DEVICE_TEXT,
  NO_PRINTER, PAGE_TITLE, ROTATE_CHOICES, TOAST_MS,
} from "./strings.js";
import { backendDisplayName, nonEmpty, shortNumber } from "./helpers.js";
import { currentPageIndex, labelDisplay, labelsToPrint, pageCount, state, t } from "./state.js";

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
  "previewDocumentButton", "previewLabelButton", "labelPreviewInfo", "refreshPrintersButton",
  "pagesCurrentButton", "pagesAllButton", "pagesRangeButton", "pageRangeInput", "pageRangeHint",
  "customSizeHint", "fitSelect", "rotateSelect", "ditherSelect",
];
export const el = {};
export let navButtons = [];
let toastTimer = null;

// Called once, by main, when the document is there.
export function lookUpElements() {
  for (const id of ELEMENT_IDS) el[id] = document.getElementById(id);
  navButtons = [...document.querySelectorAll("[data-nav]")];
}

export function isCompact() {
  return globalThis.innerWidth <= 760;
}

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
  el.refreshPrintersButton.disabled = state.busy;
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
  el.serviceDot.classList.toggle("is-ready", helperReady);
  el.servicePrimary.textContent = t(helperReady ? "helperSummary" : "helperSummaryIssue");
  el.serviceSecondary.textContent = helperReady
    ? t("serviceSecondary", { count: state.helper.extensionCount ?? 0 })
    : t("serviceSecondaryIssue");

  const okay = printerOkay();
  // The printer's own report of a fault (paper out, head open) warns but leaves Print usable:
  // a networked printer keeps the job and prints it once the fault is cleared.
  const report = state.printerStatus?.printerReport;
  const fault = report?.hasError === true ? (state.locale === "zh" ? report.textZh : report.text) : "";
  el.bridgeBadge.classList.toggle("bridge-badge--warning", !okay || fault !== "");
  let badge = "printerBadgeIssue";
  if (fault !== "") badge = "printerBadgeReport";
  else if (state.printerStatus?.ready === true) badge = "printerBadgeReady";
  else if (state.printers.length === 0 || state.printerStatus?.state === "not_found") badge = "printerBadgeMissing";
  else if (state.selectedPrinter === AUTO_PRINTER) badge = "printerBadgeSelect";
  el.bridgeBadgeText.textContent = t(badge, { text: capitalize(fault) });

  let note = "printerNeedsSelection";
  if (!state.pdf) note = "printNoteIdle";
  else if (okay) note = "printNoteReady";
  el.printNote.textContent = t(note);
}

function capitalize(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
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
  const showLabel = state.previewMode === "label";
  const url = String((showLabel ? state.labelPreview?.previewDataUrl : pdf.previewDataUrl) ?? "");
  if (url === "") el.previewImage.removeAttribute("src");
  else if (el.previewImage.getAttribute("src") !== url) el.previewImage.src = url;
  el.previewImage.classList.toggle("is-label", showLabel);
  el.labelPreviewInfo.classList.toggle("hidden", !showLabel);
  el.labelPreviewInfo.classList.toggle("is-error", showLabel && state.labelPreviewError !== "");
  el.labelPreviewInfo.textContent = showLabel ? labelPreviewText() : "";
  el.fileName.textContent = String(pdf.fileName ?? "");
  el.fileMeta.textContent = t("latestPreviewMeta", { current: index + 1, pages: pdf.pageCount, backend: backendDisplayName(pdf.backend) });
  el.pageIndicator.textContent = `${index + 1} / ${pdf.pageCount}`;
}

function labelPreviewText() {
  if (state.labelPreviewError !== "") return state.labelPreviewError;
  const preview = state.labelPreview;
  if (!preview) return t("labelPreviewLoading");
  return t("labelPreviewSize", {
    width: preview.widthDots,
    height: preview.heightDots,
    inchWidth: shortNumber(preview.widthInches),
    inchHeight: shortNumber(preview.heightInches),
    dpi: preview.dpi,
  });
}

function renderChoices(select, choices, value) {
  setOptions(select, choices.map(([word, key]) => [word, t(key)]));
  select.value = value;
}

function renderPages() {
  el.pagesCurrentButton.classList.toggle("is-active", state.pageMode === "current");
  el.pagesAllButton.classList.toggle("is-active", state.pageMode === "all");
  el.pagesRangeButton.classList.toggle("is-active", state.pageMode === "range");
  const range = state.pageMode === "range";
  el.pageRangeInput.classList.toggle("hidden", !range);
  if (document.activeElement !== el.pageRangeInput) el.pageRangeInput.value = state.pageRange;
  const error = range && state.pageRangeError !== "";
  el.pageRangeInput.classList.toggle("is-invalid", error);
  el.pageRangeHint.classList.toggle("hidden", !range);
  el.pageRangeHint.classList.toggle("is-error", error);
  let hint = "";
  if (error) hint = state.pageRangeError;
  else if (range && state.labelCount) hint = t("pageRangeCount", { pages: state.labelCount.pages });
  el.pageRangeHint.textContent = hint;

  el.previewDocumentButton.classList.toggle("is-active", state.previewMode === "document");
  el.previewLabelButton.classList.toggle("is-active", state.previewMode === "label");

  renderChoices(el.fitSelect, FIT_CHOICES, state.fit);
  renderChoices(el.rotateSelect, ROTATE_CHOICES, state.rotate);
  renderChoices(el.ditherSelect, DITHER_CHOICES, state.dither);

  const reading = state.customSizeReading;
  el.customSizeHint.classList.toggle("is-error", state.customSizeError !== "");
  el.customLabelInput.classList.toggle("is-invalid", state.customSizeError !== "");
  if (state.customSizeError !== "") el.customSizeHint.textContent = state.customSizeError;
  else if (reading) {
    el.customSizeHint.textContent = t("customSizeReads", {
      width: shortNumber(reading.widthInches), height: shortNumber(reading.heightInches),
    });
  } else el.customSizeHint.textContent = t("customSizeHelp");
}

function printButtonText() {
  if (state.busy) return t("printingAction");
  const labels = labelsToPrint();
  if (labels === null) return t("printAction");
  return labels === 1 ? t("printOneAction") : t("printCountAction", { count: labels });
}

function renderControls() {
  el.languageButton.textContent = LANGUAGE_BUTTON_TEXT[state.locale];
  el.dpi203Button.classList.toggle("is-active", state.dpi === 203);
  el.dpi300Button.classList.toggle("is-active", state.dpi === 300);
  el.copiesValue.textContent = String(state.copies);
  el.thresholdInput.value = String(state.threshold);
  el.darknessInput.value = String(state.darkness);
  el.speedInput.value = String(state.speed);

  el.printButton.disabled = !state.pdf || state.printerStatus?.ready !== true || state.busy || labelsToPrint() === null;
  el.printButtonText.textContent = printButtonText();

  const index = currentPageIndex();
  el.prevPageButton.disabled = !state.pdf || state.busy || index <= 0;
  el.nextPageButton.disabled = !state.pdf || state.busy || index >= pageCount() - 1;
}

export function preferredDriverDevice() {
  // Installing over a queue that exists keeps its device unless the user chose another: the
  // field may hold the address another printer's entry filled in before the queue was known.
  if (!state.driverDeviceChosen && nonEmpty(state.driver.device)) return state.driver.device;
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
  const previous = state.driverDeviceChosen ? el.driverDeviceInput.value.trim() || preferredDriverDevice()
    : preferredDriverDevice();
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
export function render() {
  renderLanguage();
  renderPrinters();
  renderLabels();
  renderStatus();
  renderPreview();
  renderControls();
  renderPages();
  renderDriverCard();
  renderDrawer();
  renderNavigation();
}

export function showToast(message, kind = "info") {
  el.toast.textContent = message;
  el.toast.classList.toggle("is-error", kind === "error");
  el.toast.classList.remove("hidden");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.toast.classList.add("hidden"), TOAST_MS);
}
