// Where the page's regions and main controls are, as the page itself measures them: one
// expression, evaluated unchanged in the desktop window (WebKitGTK) and in Chromium, so the two
// engines' layouts of the same state can be compared box by box.
(() => {
  const REGIONS = [
    ".sidebar", ".brand", ".nav", '[data-nav="print"]', '[data-nav="settings"]', '[data-nav="help"]', "#serviceCard",
    ".workspace", ".toolbar", "#openPdfButton", ".zoom-group", "#languageButton", "#dropzone",
    "#settingsPanel", "#drawerCloseButton", "#bridgeBadge", "#printerSelect", "#labelSelect", "#dpi203Button",
    "#copiesValue", "#printButton", "#driverTitle", "#drawerBackdrop",
  ];
  const boxes = {};
  for (const selector of REGIONS) {
    const node = document.querySelector(selector);
    if (!node) continue;
    const rect = node.getBoundingClientRect();
    const style = getComputedStyle(node);
    const shown = style.display !== "none" && style.visibility !== "hidden" && !node.classList.contains("hidden") &&
      rect.width > 0 && rect.height > 0;
    boxes[selector] = shown
      ? [Math.round(rect.left), Math.round(rect.top), Math.round(rect.right), Math.round(rect.bottom)]
      : null;
  }
  // The empty state's size follows its text, whose metrics differ a little between engines;
  // where it sits is its centre.
  const empty = document.getElementById("previewEmptyState").getBoundingClientRect();
  boxes["#previewEmptyState centre"] = [Math.round((empty.left + empty.right) / 2), Math.round((empty.top + empty.bottom) / 2)];
  const app = document.getElementById("app");
  return {
    width: innerWidth,
    height: innerHeight,
    lang: document.documentElement.lang,
    started: !["正在检查驱动状态…", "Checking driver status…"].includes(document.getElementById("driverStatusText").textContent),
    drawerOpen: app.classList.contains("drawer-open"),
    backdropShown: !document.getElementById("drawerBackdrop").classList.contains("hidden"),
    printers: [...document.getElementById("printerSelect").options].map((option) => option.value),
    service: document.getElementById("servicePrimary").textContent,
    boxes,
    // The drawer's slide not yet done with (WebKit keeps a finished transition, and its last
    // step, until its next rendering update): not a state to compare yet. Colour transitions
    // (a control under the pointer) move nothing.
    moving: document.getElementById("settingsPanel").getAnimations().length,
  };
})()
