// What the user's actions do: each flow marks the state busy where it must, calls the backend,
// takes what it answers into the state and redraws; a failure ends in an error toast with the
// failure's message.
import { AUTO_PRINTER, DEFAULT_LABEL, DEFAULT_QUEUE, HELP_URL, NO_PRINTER } from "./strings.js";
import { canonicalizeLabel, encodeBase64, errorMessage, isSupportedLabelFile, mergeLabels, nonEmpty } from "./helpers.js";
import { currentPageIndex, pageCount, state, t } from "./state.js";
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
  render();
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
