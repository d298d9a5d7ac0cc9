// The one road to the backend. Inside the window its bridge answers; opened anywhere else the
// page answers its own commands from sample data (preview mode).
import {
  DEFAULT_QUEUE, HELP_URL, MOCK_SNAPSHOT, PREVIEW_DRIVER_ERROR, PREVIEW_NO_DOCUMENT, PREVIEW_UNAVAILABLE,
} from "./strings.js";
import { canonicalizeLabel, clone, nonEmpty } from "./helpers.js";
import { state } from "./state.js";

// Looked up once: a page without the window's bridge stays in preview mode for its whole life.
const bridge = typeof globalThis.sorvaneInvoke === "function" ? globalThis.sorvaneInvoke : null;

export async function call(command, args = {}) {
  if (!bridge) return previewAnswer(command, args ?? {});
  try {
    return await bridge.call(globalThis, command, args);
  } catch (error) {
    // The flows read a failure's message; whatever the bridge rejected with, they get an Error.
    throw error instanceof Error ? error : new Error(String(error));
  }
}

export async function previewAnswer(command, args) {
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
      if (!state.pdf) throw new Error(PREVIEW_NO_DOCUMENT);
      const pageIndex = Number.isInteger(args.pageIndex) ? args.pageIndex : state.pdf.currentPageIndex ?? 0;
      return { ...state.pdf, currentPageIndex: pageIndex };
    }
    case "count_labels": {
      // The sample document has no range reader of its own: only the backend reads ranges.
      const request = args.request ?? {};
      if (request.pageMode === "range") throw new Error(PREVIEW_UNAVAILABLE);
      const pages = request.pageMode === "current" ? 1 : Number(args.pageCount) || 0;
      const copies = Math.max(1, Number(request.copies) || 1);
      return { pages, copies, labels: pages * copies };
    }
    case "save_conversion":
      return { ...clone(MOCK_SNAPSHOT.settings), fit: args.fit, rotate: args.rotate, threshold: args.threshold, dither: args.dither };
    case "open_help_url":
      globalThis.open(nonEmpty(args.url) || HELP_URL, "_blank", "noopener,noreferrer");
      return null;
    case "get_driver_status":
      return {
        queueName: nonEmpty(args.queueName) || DEFAULT_QUEUE,
        queueInstalled: false,
        device: null,
        filterInstalled: false,
        filterPath: "/usr/lib/cups/filter/sorvane-filter",
        ppdInstalled: false,
        ppdPath: "/usr/share/ppd/sorvane/Sorvane_TQ418.ppd",
        bundledFilterPath: null,
        bundledFilterReady: false,
      };
    case "install_system_driver":
    case "uninstall_system_driver":
      throw new Error(PREVIEW_DRIVER_ERROR);
    default:
      throw new Error(PREVIEW_UNAVAILABLE);
  }
}
