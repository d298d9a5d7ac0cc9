// The page's entry: attaches the listeners, one group per part of the page, draws the initial
// state and starts the flow that asks the backend for the environment. Handlers change the
// state or start a flow (flows.js); render.js writes the page.
import { ADVANCED_LIMITS, AWAY_MS, COPY_LIMIT, LOCALE_KEY, MANUAL_DEVICE, ZOOM_MAX, ZOOM_MIN, ZOOM_STEP } from "./strings.js";
import { clampWhole, errorMessage, pageStorage } from "./helpers.js";
import { currentPageIndex, state, t } from "./state.js";
import { el, isCompact, lookUpElements, navButtons, render, showToast } from "./render.js";
import {
  bootstrap, changePreviewPage, checkCustomSizeSoon, chooseConversion, chooseLabel, choosePageMode, choosePdf,
  choosePreviewMode, choosePrinter, driverQueueName, handleDroppedFiles, installSystemDriver, openHelp, printPdf,
  refreshDriverStatus, refreshLabelPreview, refreshPrinters, saveCustomLabel, typePageRange, uninstallSystemDriver,
} from "./flows.js";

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
  // The threshold changes the label's dots: redrawn and remembered like the other choices.
  if (field === "threshold") chooseConversion(field, state[field]);
  else render();
}

function setZoom(zoom) {
  state.zoom = zoom;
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

// The toolbar: open, zoom, language.
function wireToolbar() {
  el.openPdfButton.addEventListener("click", choosePdf);
  el.zoomOutButton.addEventListener("click", () => setZoom(Math.max(ZOOM_MIN, state.zoom - ZOOM_STEP)));
  el.zoomInButton.addEventListener("click", () => setZoom(Math.min(ZOOM_MAX, state.zoom + ZOOM_STEP)));
  el.zoomValueButton.addEventListener("click", () => setZoom(100));
  el.languageButton.addEventListener("click", () => {
    state.locale = state.locale === "zh" ? "en" : "zh";
    try {
      pageStorage()?.setItem(LOCALE_KEY, state.locale);
    } catch {
      // Storage refused: the choice lasts until the page is closed.
    }
    render();
  });
}

// The preview: its pager and the arrow keys.
function wirePreview() {
  el.previewDocumentButton.addEventListener("click", () => choosePreviewMode("document"));
  el.previewLabelButton.addEventListener("click", () => choosePreviewMode("label"));
  el.prevPageButton.addEventListener("click", () => changePreviewPage(currentPageIndex() - 1));
  el.nextPageButton.addEventListener("click", () => changePreviewPage(currentPageIndex() + 1));
  document.addEventListener("keydown", onArrowKey);
}

// Files dragged onto the preview.
function wireDrop() {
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

// The settings panel's print cards: printer, size, quality, copies and the print button.
function wirePrinting() {
  el.printerSelect.addEventListener("change", () => choosePrinter(el.printerSelect.value));
  el.labelSelect.addEventListener("change", () => chooseLabel(el.labelSelect.value));
  el.refreshPrintersButton.addEventListener("click", () => refreshPrinters({ announce: true }));
  // Printers come and go while the window is elsewhere: coming back shows the list as it is.
  // A list's own popup takes the focus for a moment too; that is no time away.
  let awaySince = null;
  globalThis.addEventListener("blur", () => {
    awaySince = performance.now();
  });
  globalThis.addEventListener("focus", () => {
    if (awaySince === null || state.busy || performance.now() - awaySince < AWAY_MS) return;
    awaySince = null;
    refreshPrinters();
  });
  el.dpi203Button.addEventListener("click", () => {
    state.dpi = 203;
    render();
    refreshLabelPreview();
  });
  el.dpi300Button.addEventListener("click", () => {
    state.dpi = 300;
    render();
    refreshLabelPreview();
  });
  el.pagesCurrentButton.addEventListener("click", () => choosePageMode("current"));
  el.pagesAllButton.addEventListener("click", () => choosePageMode("all"));
  el.pagesRangeButton.addEventListener("click", () => {
    choosePageMode("range");
    el.pageRangeInput.focus();
  });
  el.pageRangeInput.addEventListener("input", () => typePageRange(el.pageRangeInput.value));
  el.copiesDownButton.addEventListener("click", () => {
    state.copies = Math.max(1, state.copies - 1);
    render();
  });
  el.copiesUpButton.addEventListener("click", () => {
    state.copies = Math.min(COPY_LIMIT, state.copies + 1);
    render();
  });
  el.printButton.addEventListener("click", printPdf);
}

// The advanced panel: custom sizes and the three numbers.
function wireAdvanced() {
  el.saveCustomLabelButton.addEventListener("click", saveCustomLabel);
  el.customLabelInput.addEventListener("input", () => checkCustomSizeSoon(el.customLabelInput.value));
  el.fitSelect.addEventListener("change", () => chooseConversion("fit", el.fitSelect.value));
  el.rotateSelect.addEventListener("change", () => chooseConversion("rotate", el.rotateSelect.value));
  el.ditherSelect.addEventListener("change", () => chooseConversion("dither", el.ditherSelect.value));
  el.thresholdInput.addEventListener("change", () => setAdvanced("threshold", el.thresholdInput));
  el.darknessInput.addEventListener("change", () => setAdvanced("darkness", el.darknessInput));
  el.speedInput.addEventListener("change", () => setAdvanced("speed", el.speedInput));
}

// The system-driver card.
function wireDriver() {
  el.driverDeviceSelect.addEventListener("change", () => {
    const value = el.driverDeviceSelect.value;
    state.driverDeviceChosen = true;
    if (value === MANUAL_DEVICE) el.driverDeviceInput.focus();
    else el.driverDeviceInput.value = value;
  });
  el.driverDeviceInput.addEventListener("input", () => {
    const typed = el.driverDeviceInput.value.trim();
    state.driverDeviceChosen = true;
    const listed = [...el.driverDeviceSelect.options].some((option) => option.value === typed && typed !== MANUAL_DEVICE);
    el.driverDeviceSelect.value = listed ? typed : MANUAL_DEVICE;
  });
  el.driverQueueInput.addEventListener("change", () => {
    state.driver = { ...state.driver, queueName: driverQueueName() };
    refreshDriverStatus();
  });
  el.installDriverButton.addEventListener("click", installSystemDriver);
  el.uninstallDriverButton.addEventListener("click", uninstallSystemDriver);
}

// The side bar's sections and the compact layout's drawer.
function wireNavigation() {
  for (const button of navButtons) button.addEventListener("click", () => onNavigation(button.dataset.nav));
  const closeDrawer = () => {
    state.drawerOpen = false;
    render();
  };
  el.drawerBackdrop.addEventListener("click", closeDrawer);
  el.drawerCloseButton.addEventListener("click", closeDrawer);
  globalThis.addEventListener("resize", () => {
    if (!isCompact()) state.drawerOpen = false;
    render();
  });
}

// The window reloads the page when its web process ends, and says why in the address.
function reportReload() {
  const url = new URL(globalThis.location.href);
  const why = url.searchParams.get("webProcessEnded");
  if (why === null) return;
  const keys = { crashed: "webProcessCrashed", memory: "webProcessMemory" };
  url.searchParams.delete("webProcessEnded");
  globalThis.history.replaceState(null, "", url.href);
  showToast(t(keys[why] ?? "webProcessEnded"), "error");
}

// The window was started with a file ("Open with", or a file on its command line): the window
// answers this page's first open with that file instead of the dialog.
function openGivenFile() {
  const url = new URL(globalThis.location.href);
  if (!url.searchParams.has("openFile")) return;
  url.searchParams.delete("openFile");
  globalThis.history.replaceState(null, "", url.href);
  choosePdf();
}

function main() {
  lookUpElements();
  wireToolbar();
  wirePreview();
  wireDrop();
  wirePrinting();
  wireAdvanced();
  wireDriver();
  wireNavigation();
  render();
  reportReload();
  bootstrap().catch((error) => showToast(errorMessage(error, String(error)), "error"));
  openGivenFile();
}

main();
