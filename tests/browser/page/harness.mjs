// Shared by the desktop page's tests: the page's assets served from the source tree through
// request interception (no server, nothing leaves the machine) under the page's content
// security policy, Debian's Chromium driven by playwright-core, and the page's modules
// imported into node.
import { spawn } from "node:child_process";
import fs from "node:fs";
import { register } from "node:module";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_DIR = path.resolve(HERE, "../../../desktop/page");
export const CHROMIUM = "/usr/bin/chromium";
// A name that never resolves: every request to it is answered by the route below.
export const ORIGIN = "http://sorvane.invalid";
export const PAGE_URL = `${ORIGIN}/index.html`;
export const HELP_URL = "https://sorvane.com/help";

// The types the window serves these files with (desktop/src/assets.cpp); a module script
// served as anything but JavaScript would not run.
const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
};
// What the page may do: its own scripts and styles (no inline ones, no inline handlers), its
// own images and the previews it is given as data: addresses, nothing from anywhere else.
export const CONTENT_SECURITY_POLICY = [
  "default-src 'none'", "script-src 'self'", "style-src 'self'", "img-src 'self' data:",
  "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'",
].join("; ");

// The page's file for a requested path, or null: only files directly in the page folder.
function pageFile(pathname) {
  const name = pathname.slice(1);
  if (name === "" || name.includes("/") || !Object.hasOwn(TYPES, path.extname(name))) return null;
  const file = path.join(PAGE_DIR, name);
  return fs.existsSync(file) ? file : null;
}

// A private HOME and TMPDIR for the browser and everything it starts; removed by cleanup().
export function privateRoot(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const home = path.join(root, "home");
  const tmp = path.join(root, "tmp");
  fs.mkdirSync(home);
  fs.mkdirSync(tmp);
  const env = {
    ...process.env,
    HOME: home,
    TMPDIR: tmp,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_STATE_HOME: path.join(home, ".local", "state"),
    XDG_DATA_HOME: path.join(home, ".local", "share"),
  };
  process.env.TMPDIR = tmp;
  return { root, home, tmp, env, cleanup: () => fs.rmSync(root, { recursive: true, force: true }) };
}

// The sanitizer settings of a sanitizer build reach the programs the tests start with a
// minimal environment of their own.
export function sanitizerEnv() {
  const kept = {};
  for (const name of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) {
    if (process.env[name] !== undefined) kept[name] = process.env[name];
  }
  return kept;
}

export async function loadPlaywright() {
  const browserDir = path.resolve(HERE, "..");
  if (!fs.existsSync(path.join(browserDir, "node_modules", "playwright-core", "package.json"))) {
    throw new Error(`playwright-core is not installed in ${browserDir}: run npm ci there (scripts/test.sh does)`);
  }
  return import("playwright-core");
}

// Every Chromium the tests start runs with these: nothing in the background reaches the
// network, and no name resolves.
export const CHROMIUM_ARGS = [
  "--headless=new",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--host-resolver-rules=MAP * ~NOTFOUND",
];

export async function launchChromium(env) {
  const { chromium } = await loadPlaywright();
  return chromium.launch({ executablePath: CHROMIUM, headless: true, env, args: CHROMIUM_ARGS });
}

// A browser context whose every request is answered here: the page's files from the source
// tree (the document with the page's policy), the help address with an empty page, anything
// else refused and recorded in `outside`.
export async function pageContext(browser, { viewport = { width: 1280, height: 900 }, locale = "en-US", storageState } = {}) {
  const context = await browser.newContext({ viewport, locale, storageState });
  const outside = [];
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    const file = url.origin === ORIGIN ? pageFile(url.pathname) : null;
    if (file) {
      const headers = path.extname(file) === ".html" ? { "Content-Security-Policy": CONTENT_SECURITY_POLICY } : {};
      await route.fulfill({ status: 200, contentType: TYPES[path.extname(file)], headers, body: fs.readFileSync(file) });
    } else if (url.href.startsWith(HELP_URL)) {
      await route.fulfill({ status: 200, contentType: "text/html", body: "<title>help</title>" });
    } else {
      outside.push(url.href);
      await route.abort();
    }
  });
  return { context, outside };
}

// The bridge the window injects, stood in for by a test: window.sorvaneInvoke forwards every
// call to `backend` (a node function of command and arguments, answering the result or
// throwing the message), and rejects with an Error carrying that message.
async function installBridge(page, backend) {
  await page.exposeFunction("sorvaneTestBackend", async (command, args) => {
    try {
      return { ok: (await backend(command, args)) ?? null };
    } catch (error) {
      return { error: error instanceof Error ? error.message : String(error) };
    }
  });
  await page.addInitScript(() => {
    window.sorvaneInvoke = async (command, args) => {
      const reply = await window.sorvaneTestBackend(command, args ?? {});
      if (Object.hasOwn(reply, "error")) throw new Error(reply.error);
      return reply.ok;
    };
  });
}

// Opens the page (with a test bridge when `backend` is given, else in preview mode) and waits
// until the start-up flow has drawn the driver status line, the last thing it does. `errors`
// collects what failed in the page, and whatever its policy refused.
export async function openPage(context, { backend, waitForStart = true, query = "" } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error" && message.text().includes("Content Security Policy")) errors.push(message.text());
  });
  if (backend) await installBridge(page, backend);
  await page.goto(PAGE_URL + query);
  if (waitForStart) await waitForStartUp(page);
  return { page, errors };
}

export async function waitForStartUp(page) {
  await page.waitForFunction(() => {
    const line = document.getElementById("driverStatusText");
    return line && !["正在检查驱动状态…", "Checking driver status…"].includes(line.textContent);
  });
}

// Polls `condition` (a node function, may be async) until it holds; fails naming `what` after
// a deadline generous enough for a loaded machine.
export async function waitFor(condition, what = String(condition), { timeout = 20000, interval = 20 } = {}) {
  const deadline = Date.now() + timeout;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`waited ${timeout} ms for ${what}`);
    await new Promise((resolve) => { setTimeout(resolve, interval); });
  }
}

export async function texts(page, selector) {
  return page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));
}

export async function options(page, selector) {
  return page.$eval(selector, (select) => ({
    entries: [...select.options].map((option) => [option.value, option.textContent]),
    value: select.value,
    selectedIndex: select.selectedIndex,
  }));
}

export async function toast(page) {
  return page.$eval("#toast", (node) => ({
    text: node.textContent,
    hidden: node.classList.contains("hidden"),
    error: node.classList.contains("is-error"),
  }));
}

// Waits for the toast to show `text` (a string, or a RegExp the whole text must match) and
// returns whether it is the error variant.
export async function waitForToast(page, text) {
  const expected = text instanceof RegExp ? { source: text.source, flags: text.flags } : { exact: text };
  try {
    await page.waitForFunction(
      ({ exact, source, flags }) => {
        const node = document.getElementById("toast");
        if (!node || node.classList.contains("hidden")) return false;
        return source === undefined ? node.textContent === exact : new RegExp(`^(?:${source})$`, flags).test(node.textContent);
      },
      expected,
      { timeout: 10000 },
    );
  } catch (error) {
    const seen = await toast(page);
    throw new Error(`toast ${String(text)} never showed; last: ${JSON.stringify(seen)}`, { cause: error });
  }
  return (await toast(page)).error;
}

// One of the page's modules, imported into node (no document there: the tests import only
// the modules that touch none when they load, never main.js). Module state is shared by every
// import in the process, as it is in the page.
register("./page_modules.mjs", import.meta.url);
export function importPage(name) {
  return import(pathToFileURL(path.join(PAGE_DIR, name)).href);
}

// A small PDF of `pages` pages of 4 x 6 in, page n carrying n black bars, so that pages differ.
export function multiPagePdf(pages) {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>"];
  const kids = [];
  const bodies = [];
  for (let n = 1; n <= pages; n += 1) {
    const pageId = 3 + (n - 1) * 2;
    kids.push(`${pageId} 0 R`);
    let stream = "0 0 0 rg\n";
    for (let bar = 0; bar < n; bar += 1) stream += `${36 + bar * 60} 200 40 200 re f\n`;
    bodies.push([`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Contents ${pageId + 1} 0 R >>`,
                 `<< /Length ${stream.length} >>\nstream\n${stream}endstream`]);
  }
  objects.push(`<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${pages} >>`);
  for (const [page, content] of bodies) objects.push(page, content);
  let text = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, index) => {
    offsets.push(text.length);
    text += `${index + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) text += `${String(offset).padStart(10, "0")} 00000 n \n`;
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(text, "latin1");
}

// sorvane-desk-dispatch as the page's backend: one JSON line per call, answers in order;
// `replies` keeps every answer line, so a test can compare a toast with the backend's words.
export function startDispatch(dispatchPath, env) {
  const child = spawn(dispatchPath, [], { env, stdio: ["pipe", "pipe", "pipe"] });
  const waiting = [];
  const replies = [];
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    const reply = JSON.parse(line);
    replies.push(reply);
    waiting.shift()?.resolve(reply);
  });
  child.on("exit", () => { for (const w of waiting.splice(0)) w.reject(new Error(`dispatch ended: ${stderr}`)); });
  const backend = (command, args) => new Promise((resolve, reject) => {
    waiting.push({ resolve, reject });
    child.stdin.write(`${JSON.stringify({ command, args })}\n`);
  }).then((reply) => {
    if (Object.hasOwn(reply, "error")) throw new Error(reply.error);
    return reply.ok;
  });
  // Ends the program by closing its input; resolves with its exit status (a sanitizer build
  // reports leaks and faults through it).
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null) { resolve(child.exitCode); return; }
    child.on("exit", (status) => resolve(status));
    child.stdin.end();
  });
  return { backend, replies, stop, stderr: () => stderr };
}

// sorvane-page-spooler (its private cupsd and fake printer): `next()` resolves with its next
// JSON line, the first being what it started; `stop()` closes its input, after which it stops
// cupsd and the printer (and puts back what it guarded) and exits.
export function startSpooler(spoolerPath, args, env) {
  const child = spawn(spoolerPath, args, { env, stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const next = () => new Promise((resolve, reject) => {
    lines.once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", (status) => reject(new Error(`sorvane-page-spooler ended with ${status}`)));
  });
  const request = (line) => { child.stdin.write(`${line}\n`); return next(); };
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null) { resolve(child.exitCode); return; }
    child.once("exit", resolve);
    child.stdin.end();
  });
  return { next, request, stop };
}
