// Pure helpers: no DOM and no page state, so node runs them as they are.
import { BUILT_IN_LABELS, LOCALE_KEY, STRINGS, SUPPORTED_LABEL_EXTENSIONS } from "./strings.js";

// Storage can be missing or refuse access (a page opened from disk, storage turned off).
export function pageStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function detectInitialLocale(storage = pageStorage(), preferences = globalThis.navigator) {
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

export function translate(locale, key, values = {}) {
  let text = lookup(STRINGS[locale], key) ?? lookup(STRINGS.en, key) ?? String(key);
  for (const [name, value] of Object.entries(values ?? {})) {
    text = text.split(`{${name}}`).join(String(value));
  }
  return text;
}

export function canonicalizeLabel(value) {
  return String(value ?? "").trim().toLowerCase().replaceAll("in", "").replaceAll(" ", "");
}

export function mergeLabels(customSizes) {
  const labels = BUILT_IN_LABELS.map((entry) => entry.value);
  for (const entry of Array.isArray(customSizes) ? customSizes : []) {
    const label = canonicalizeLabel(entry);
    if (label !== "" && !labels.includes(label)) labels.push(label);
  }
  return labels;
}

export function displayLabel(locale, value) {
  const canonical = canonicalizeLabel(value);
  const builtIn = BUILT_IN_LABELS.find((entry) => entry.value === canonical);
  if (builtIn) return locale === "zh" ? builtIn.zh : builtIn.en;
  return canonical !== "" ? canonical : String(value ?? "");
}

// Every failure reaches the flows as an Error (call() makes sure of it for the backend's), so
// its message is the text to show; one without a message gets the flow's own words.
export function errorMessage(error, fallback) {
  const message = error?.message;
  return typeof message === "string" && message !== "" ? message : fallback;
}

// The extension decides before anything is read; a name without a dot is its own extension.
export function fileExtension(name) {
  const text = String(name ?? "");
  return text.slice(text.lastIndexOf(".") + 1).toLowerCase();
}

export function isSupportedLabelFile(name) {
  return SUPPORTED_LABEL_EXTENSIONS.includes(fileExtension(name));
}

// Standard base64 with "=" padding and no line breaks, in slices so large files do not
// overflow the argument list of String.fromCharCode.
export function encodeBase64(bytes) {
  const slice = 0x8000;
  let binary = "";
  for (let start = 0; start < bytes.length; start += slice) {
    binary += String.fromCharCode.apply(null, bytes.subarray(start, start + slice));
  }
  return btoa(binary);
}

// A decimal whole number from what was typed: leading digits count, nothing readable gives
// the default, and the result is kept inside the field's range.
export function clampWhole(text, { min, max, fallback }) {
  const number = Number.parseInt(String(text ?? ""), 10);
  if (Number.isNaN(number)) return fallback;
  return Math.min(max, Math.max(min, number));
}

// The backend identifier is a value peers compare and stays as it is; a person is shown the
// renderer that really draws the pages here.
const BACKEND_NAMES = { "macOS PDFKit": "Poppler" };

export function backendDisplayName(backend) {
  const text = String(backend ?? "");
  return Object.hasOwn(BACKEND_NAMES, text) ? BACKEND_NAMES[text] : text;
}

export function nonEmpty(value) {
  return typeof value === "string" && value !== "" ? value : "";
}

export function clone(value) {
  return JSON.parse(JSON.stringify(value));
}

// A size in inches for people: at most three decimals, no trailing zeros ("4", "3.937").
export function shortNumber(value) {
  const number = Number(value);
  if (!Number.isFinite(number)) return "";
  return String(Math.round(number * 1000) / 1000);
}
