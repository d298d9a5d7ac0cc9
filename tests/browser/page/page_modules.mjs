// Module hooks for node (registered by harness.mjs): the page's .js files are ES modules, as the
// page's <script type="module"> loads them, though no package.json beside them says so. The
// page folder carries none on purpose: everything in it is compiled into the window.
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const PAGE_URL = pathToFileURL(path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../desktop/page")).href + "/";

export async function load(url, context, nextLoad) {
  if (url.startsWith(PAGE_URL) && url.endsWith(".js")) return nextLoad(url, { ...context, format: "module" });
  return nextLoad(url, context);
}
