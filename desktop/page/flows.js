// What the user's actions do: each flow marks the state busy where it must, calls the backend,
// takes what it answers into the state and redraws; a failure ends in an error toast with the
// failure's message.
import {
  AUTO_PRINTER, CONFIRM_LABELS_ABOVE, DEFAULT_LABEL, DEFAULT_QUEUE, DITHER_CHOICES, FIT_CHOICES, HELP_URL, NO_PRINTER,
  ROTATE_CHOICES,
} from "./strings.js";
import { canonicalizeLabel, encodeBase64, errorMessage, isSupportedLabelFile, mergeLabels, nonEmpty } from "./helpers.js";
import { currentPageIndex, labelsToPrint, pageCount, pagesToPrint, state, t } from "./state.js";
import { call } from "./backend.js";
import { el, preferredDriverDevice, render, showToast } from "./render.js";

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
  applyConversion(settings);
}

// The remembered conversion choices; a word the page does not offer keeps the current one.
function applyConversion(settings) {
  const known = (choices, word) => choices.some(([value]) => value === word);
  if (known(FIT_CHOICES, settings.fit)) state.fit = settings.fit;
  if (known(ROTATE_CHOICES, settings.rotate)) state.rotate = settings.rotate;
  if (known(DITHER_CHOICES, settings.dither)) state.dither = settings.dither;
  if (Number.isInteger(settings.threshold)) state.threshold = settings.threshold;
}

export async function bootstrap() {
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

// Lists the printers afresh (the refresh button, the window coming back into focus). A chosen
// printer that is gone is said so once, and stays chosen: nothing prints on a printer the user
// did not pick.
let refreshingPrinters = null;
let reportedGone = "";
export function refreshPrinters({ announce = false } = {}) {
  if (refreshingPrinters) return refreshingPrinters;
  refreshingPrinters = (async () => {
    try {
      // Only the printers and the chosen one's status: the label and choices on the page stay.
      const snapshot = await call("refresh_environment", { requestedPrinter: state.selectedPrinter });
      if (Array.isArray(snapshot?.printers)) state.printers = snapshot.printers;
      if (snapshot?.printerStatus) state.printerStatus = snapshot.printerStatus;
      render();
      const chosen = state.selectedPrinter;
      const gone = chosen !== AUTO_PRINTER && !state.printers.some((printer) => printer?.name === chosen);
      if (gone && reportedGone !== chosen) showToast(t("printerGone", { name: chosen }), "error");
      else if (announce) showToast(t("printersRefreshed"));
      reportedGone = gone ? chosen : "";
    } catch (error) {
      showToast(errorMessage(error, t("printError")), "error");
    } finally {
      refreshingPrinters = null;
    }
  })();
  return refreshingPrinters;
}

// The request the print and the label preview share: one conversion, one set of choices.
// A choice left at the converter's default is not sent: the backend takes the same default.
function printRequest() {
  const request = {
    path: state.pdf?.path ?? "",
    printer: state.selectedPrinter,
    label: state.selectedLabel,
    dpi: state.dpi,
    copies: state.copies,
    threshold: state.threshold,
    darkness: state.darkness,
    speed: state.speed,
  };
  if (state.fit !== FIT_CHOICES[0][0]) request.fit = state.fit;
  if (state.rotate !== ROTATE_CHOICES[0][0]) request.rotate = state.rotate;
  if (state.dither !== DITHER_CHOICES[0][0]) request.dither = state.dither;
  if (state.pageMode === "current") Object.assign(request, { pageMode: "current", page: currentPageIndex() + 1 });
  if (state.pageMode === "range") Object.assign(request, { pageMode: "range", pageRange: state.pageRange });
  return request;
}

// Counts what a typed range selects, by the print's own rules; the answer to an older text is
// dropped.
let countRequest = 0;
export async function recountLabels() {
  const ticket = ++countRequest;
  if (!state.pdf || state.pageMode !== "range") {
    state.labelCount = null;
    state.pageRangeError = "";
    render();
    return;
  }
  try {
    const count = await call("count_labels", { request: printRequest(), pageCount: pageCount() });
    if (ticket !== countRequest) return;
    state.labelCount = { pages: Number(count?.pages) || 0, labels: Number(count?.labels) || 0 };
    state.pageRangeError = "";
  } catch (error) {
    if (ticket !== countRequest) return;
    state.labelCount = null;
    state.pageRangeError = errorMessage(error, t("printError"));
  }
  render();
}

export function choosePageMode(mode) {
  state.pageMode = mode;
  render();
  recountLabels();
}

export function typePageRange(text) {
  state.pageRange = text;
  recountLabels();
}

// Draws the label as it prints when the preview shows it; the answer to older choices is
// dropped, so the last change is the one shown.
let previewRequest = 0;
export async function refreshLabelPreview() {
  if (!state.pdf || state.previewMode !== "label") return;
  const ticket = ++previewRequest;
  try {
    const preview = await call("preview_label", { request: printRequest(), pageIndex: currentPageIndex() });
    if (ticket !== previewRequest) return;
    state.labelPreview = preview;
    state.labelPreviewError = "";
  } catch (error) {
    if (ticket !== previewRequest) return;
    state.labelPreview = null;
    state.labelPreviewError = errorMessage(error, t("printError"));
  }
  render();
}

export function choosePreviewMode(mode) {
  state.previewMode = mode;
  render();
  refreshLabelPreview();
}

// A fit, turn or dither: redrawn at once and remembered beside label and printer. The
// threshold, like darkness and speed, is typed more than chosen: it is redrawn at once and
// remembered by the print that uses it.
export async function chooseConversion(field, value) {
  state[field] = value;
  render();
  refreshLabelPreview();
  if (field === "threshold") return;
  try {
    await call("save_conversion", { [field]: value });
  } catch (error) {
    showToast(errorMessage(error, t("printError")), "error");
  }
}

// What the typed custom size reads as, or why it does not read, once the user pauses typing;
// saving first makes the check moot.
const SIZE_CHECK_PAUSE_MS = 300;
let sizeRequest = 0;
let sizeTimer = null;
export function checkCustomSizeSoon(text) {
  clearTimeout(sizeTimer);
  sizeTimer = setTimeout(() => checkCustomSize(text), SIZE_CHECK_PAUSE_MS);
}

async function checkCustomSize(text) {
  const ticket = ++sizeRequest;
  const typed = String(text ?? "").trim();
  if (typed === "") {
    state.customSizeReading = null;
    state.customSizeError = "";
    render();
    return;
  }
  try {
    const reading = await call("check_label_size", { label: typed });
    if (ticket !== sizeRequest) return;
    state.customSizeReading = reading;
    state.customSizeError = "";
  } catch (error) {
    if (ticket !== sizeRequest) return;
    state.customSizeReading = null;
    state.customSizeError = errorMessage(error, t("printError"));
  }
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

// A printer or size chosen in a list stays chosen although it could not be stored.
export async function choosePrinter(value) {
  state.selectedPrinter = value === NO_PRINTER ? AUTO_PRINTER : value;
  render();
  try {
    await savePreferences();
    await refreshEnvironment();
  } catch (error) {
    showToast(errorMessage(error, t("printError")), "error");
  }
}

export async function chooseLabel(value) {
  state.selectedLabel = value;
  render();
  refreshLabelPreview();
  try {
    await savePreferences();
  } catch (error) {
    showToast(errorMessage(error, t("printError")), "error");
  }
}

function loadPdf(answer) {
  if (answer === null || answer === undefined) return;
  state.pdf = { ...answer, currentPageIndex: answer.currentPageIndex ?? 0 };
  state.zoom = 100;
  state.labelPreview = null;
  state.labelPreviewError = "";
  render();
  recountLabels();
  refreshLabelPreview();
  showToast(t("pdfLoaded", { name: answer.fileName }));
}

export async function choosePdf() {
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

export async function handleDroppedFiles(files) {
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

export async function changePreviewPage(target) {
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
    refreshLabelPreview();
    showToast(t("pageChanged", { page: currentPageIndex() + 1 }));
  } catch (error) {
    showToast(errorMessage(error, t("printError")), "error");
  } finally {
    state.busy = false;
    render();
  }
}

export async function printPdf() {
  if (!state.pdf) return;
  const labels = labelsToPrint();
  if (labels !== null && labels > CONFIRM_LABELS_ABOVE) {
    const go = globalThis.confirm(t("confirmManyLabels", { count: labels, pages: pagesToPrint(), copies: state.copies }));
    if (!go) return;
  }
  state.busy = true;
  render();
  try {
    const outcome = await call("print_pdf", { request: printRequest() });
    const report = outcome?.printerReport;
    // The printer's answer at this print is newer than the snapshot's: the badge follows it,
    // a fault cleared since included.
    if (report && state.printerStatus) state.printerStatus = { ...state.printerStatus, printerReport: report };
    if (report?.hasError === true) {
      // Sent, but waiting at the printer: say what it waits for, and show it on the badge.
      const zh = state.locale === "zh";
      showToast(t("printSentWithFault", {
        count: (outcome.printedPages ?? 0) * state.copies,
        text: zh ? report.textZh : report.text,
        remedy: zh ? report.remedyZh : report.remedy,
      }), "error");
    } else {
      showToast(t("printSuccess", { pages: outcome?.printedPages }));
    }
    await savePreferences();
  } catch (error) {
    showToast(errorMessage(error, t("printError")), "error");
  } finally {
    state.busy = false;
    render();
  }
}

export async function openHelp() {
  try {
    await call("open_help_url", { url: HELP_URL });
    showToast(t("helperOpened"));
  } catch (error) {
    showToast(errorMessage(error, String(error)), "error");
  }
}

export function driverQueueName() {
  return el.driverQueueInput.value.trim() || DEFAULT_QUEUE;
}

export async function refreshDriverStatus() {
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
    if (state.driver.device && (!state.driverDeviceChosen || el.driverDeviceInput.value.trim() === "")) {
      el.driverDeviceInput.value = state.driver.device;
    }
  } catch {
    state.driver = { ...state.driver, loaded: true, bundledFilterReady: false };
  }
  render();
}

export async function installSystemDriver() {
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

export async function uninstallSystemDriver() {
  const queueName = driverQueueName();
  state.driverBusy = true;
  render();
  try {
    const removed = await call("uninstall_system_driver", { queueName, removeFiles: true });
    const keptFor = Array.isArray(removed?.keptFor) ? removed.keptFor.filter(nonEmpty) : [];
    showToast(keptFor.length > 0
      ? t("driverUninstalledKept", { queue: queueName, queues: keptFor.join(state.locale === "zh" ? "、" : ", ") })
      : t("driverUninstalled", { queue: queueName }));
    await refreshDriverStatus();
    applySnapshot(await call("refresh_environment", { requestedPrinter: state.selectedPrinter }));
  } catch (error) {
    showToast(errorMessage(error, t("driverUninstallError")), "error");
  } finally {
    state.driverBusy = false;
    render();
  }
}

export async function saveCustomLabel() {
  clearTimeout(sizeTimer);
  ++sizeRequest;
  const size = el.customLabelInput.value.trim();
  if (!size) return;
  try {
    const settings = await call("save_custom_label", { label: size });
    state.labels = mergeLabels(settings?.customLabelSizes ?? []);
    state.selectedLabel = nonEmpty(settings?.lastLabelSize) || canonicalizeLabel(size);
    el.customLabelInput.value = "";
    state.customSizeReading = null;
    state.customSizeError = "";
    render();
    refreshLabelPreview();
    showToast(t("customSaved", { label: state.selectedLabel }));
  } catch (error) {
    showToast(errorMessage(error, t("printError")), "error");
  }
}
