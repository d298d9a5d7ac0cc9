// End to end with a real browser: Debian's Chromium loads our test extension, the built
// sorvane-desk is registered the way the desktop registers itself, and the extension's service
// worker talks to the host through chrome.runtime.sendNativeMessage.
//
//   node native_messaging.test.mjs SORVANE_DESK SORVANE_REGISTER_HOST FIXTURES_DIR
//
// Everything lives under one private temporary folder (HOME, TMPDIR, the browser profile);
// Chromium runs with the page tests' flags (no background networking, no name resolves), so
// nothing leaves the machine.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
// The same browser, flags and locked playwright-core as the page's tests (scripts/test.sh
// installs it; it brings no browser of its own, so a run never needs the package registry).
import { CHROMIUM, CHROMIUM_ARGS, loadPlaywright } from "./page/harness.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const EXTENSION_DIR = path.join(HERE, "extension");
const EXTENSION_ID = "dkippghdfhcpkjkpfijgnkgkkkhchbgc";
const HOST_NAME = "com.tq418.bridge";
// 40 x 60 grey PNG: a frame and a bar, enough for the label preview to have content.
const SMALL_PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAACgAAAA8CAAAAAAx0qc8AAAAKklEQVR42mNgGCLgPwEwfBXiC5FRhQOpcGSmx1GFowpHFY4qHPoKBzkAAE4KirzMhwJlAAAAAElFTkSuQmCC";

const [deskPath, registerHostPath, fixturesDir] = process.argv.slice(2);
if (!deskPath || !registerHostPath || !fixturesDir) {
  console.error("usage: node native_messaging.test.mjs SORVANE_DESK SORVANE_REGISTER_HOST FIXTURES_DIR");
  process.exit(2);
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), "sorvane-browser-"));
const home = path.join(root, "home");
const tmp = path.join(root, "tmp");
fs.mkdirSync(home);
fs.mkdirSync(tmp);
// Chromium, the launcher, the host and Playwright's own scratch files all follow these.
const env = { ...process.env, HOME: home, TMPDIR: tmp, XDG_CONFIG_HOME: path.join(home, ".config"),
              XDG_CACHE_HOME: path.join(home, ".cache"), XDG_STATE_HOME: path.join(home, ".local", "state"),
              TQ418_EXTENSION_IDS: EXTENSION_ID };
process.env.TMPDIR = tmp;

let context;
let worker;
let registration;

function register() {
  const run = spawnSync(registerHostPath, [deskPath], { env, encoding: "utf8" });
  assert.equal(run.status, 0, `sorvane_register_host failed: ${run.stderr}`);
  // The profile is still empty: only the variable can have allowed our extension.
  return JSON.parse(run.stdout);
}

function frame(message) {
  const body = Buffer.from(JSON.stringify(message), "utf8");
  const header = Buffer.alloc(4);
  header.writeUInt32LE(body.length);
  return Buffer.concat([header, body]);
}

// Starts the launcher as Chromium does on Linux: the caller's origin as the only argument,
// one length-prefixed request on standard input.
function runLauncher(message) {
  return new Promise((resolve, reject) => {
    const child = spawn(registration.launcherPath, [`chrome-extension://${EXTENSION_ID}/`], { env });
    const out = [];
    const err = [];
    child.stdout.on("data", (chunk) => out.push(chunk));
    child.stderr.on("data", (chunk) => err.push(chunk));
    child.on("error", reject);
    child.on("close", (status) => resolve({ status, stdout: Buffer.concat(out), stderr: Buffer.concat(err).toString() }));
    child.stdin.end(frame(message));
  });
}

function sendNative(message) {
  return worker.evaluate(([host, msg]) => chrome.runtime.sendNativeMessage(host, msg), [HOST_NAME, message]);
}

before(async () => {
  const { chromium } = await loadPlaywright();
  registration = register();
  context = await chromium.launchPersistentContext(path.join(home, ".config", "chromium"), {
    executablePath: CHROMIUM,
    headless: true,
    env,
    args: [...CHROMIUM_ARGS, `--disable-extensions-except=${EXTENSION_DIR}`, `--load-extension=${EXTENSION_DIR}`],
  });
  const ours = (w) => w.url().startsWith(`chrome-extension://${EXTENSION_ID}/`);
  worker = context.serviceWorkers().find(ours) ?? (await context.waitForEvent("serviceworker", { predicate: ours }));
});

after(async () => {
  if (context) await context.close();
  fs.rmSync(root, { recursive: true, force: true });
});

test("the extension's fixed key gives the ID the host allows", () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(EXTENSION_DIR, "manifest.json"), "utf8"));
  const digest = createHash("sha256").update(Buffer.from(manifest.key, "base64")).digest("hex").slice(0, 32);
  const id = [...digest].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join("");
  assert.equal(id, EXTENSION_ID);
  assert.deepEqual(manifest.permissions, ["nativeMessaging"]);
});

test("registration writes the manifests where Chrome and Chromium look", () => {
  const chromeManifest = path.join(home, ".config/google-chrome/NativeMessagingHosts", `${HOST_NAME}.json`);
  const chromiumManifest = path.join(home, ".config/chromium/NativeMessagingHosts", `${HOST_NAME}.json`);
  assert.equal(registration.launcherPath, path.join(home, ".tq418-bridge", "native_host_launcher.sh"));
  assert.equal(registration.manifestPath, chromeManifest);
  assert.deepEqual(registration.manifestPaths, [chromeManifest, chromiumManifest]);
  assert.deepEqual(registration.extensionIds, [EXTENSION_ID, "kbmcgjdnoaelfhpibijcdkmnoglepahc"]);
  const manifest = JSON.parse(fs.readFileSync(chromiumManifest, "utf8"));
  assert.deepEqual(manifest, {
    allowed_origins: [`chrome-extension://${EXTENSION_ID}/`, "chrome-extension://kbmcgjdnoaelfhpibijcdkmnoglepahc/"],
    description: "TQ418 Chrome printing bridge",
    name: HOST_NAME,
    path: registration.launcherPath,
    type: "stdio",
  });
  assert.equal(fs.readFileSync(chromeManifest, "utf8"), fs.readFileSync(chromiumManifest, "utf8"));
  assert.equal(fs.statSync(registration.launcherPath).mode & 0o777, 0o755);
  assert.match(fs.readFileSync(registration.launcherPath, "utf8"), /^FALLBACK_EXECUTABLE='.*sorvane-desk'$/m);
});

test("the launcher answers a framed ping the way Chromium starts it", async () => {
  const run = await runLauncher({ command: "ping" });
  assert.equal(run.status, 0, run.stderr);
  assert.ok(run.stdout.length > 4);
  assert.equal(run.stdout.readUInt32LE(0), run.stdout.length - 4);
  const reply = JSON.parse(run.stdout.subarray(4).toString("utf8"));
  assert.equal(reply.ok, true);
  assert.equal(reply.host, HOST_NAME);
});

test("ping through Chromium", async () => {
  const reply = await sendNative({ command: "ping" });
  assert.equal(reply.ok, true);
  assert.equal(reply.host, HOST_NAME);
  assert.equal(reply.version, "0.5.1");
  assert.equal(reply.pdfBackend, "macOS PDFKit");
  assert.equal(typeof reply.engine, "string");
  assert.notEqual(reply.engine, "");
  assert.equal(typeof reply.cwd, "string");
  // Chromium started the host through the launcher with our origin as its argument.
  const logs = path.join(home, ".local", "state", "sorvane");
  const logText = fs.readdirSync(logs).map((name) => fs.readFileSync(path.join(logs, name), "utf8")).join("");
  assert.ok(logText.includes(`"--native-host", "chrome-extension://${EXTENSION_ID}/"`), logText);
});

test("getSettings and saveSettings through Chromium", async () => {
  assert.deepEqual(await sendNative({ command: "getSettings" }), {
    ok: true,
    settings: { customLabelSizes: [], lastLabelSize: "4x6", lastPrinter: "Auto" },
  });
  const expected = { customLabelSizes: ["4.5x6"], lastLabelSize: "4.5x6", lastPrinter: "Office" };
  const saved = await sendNative({ command: "saveSettings", label: "4.5x6", printer: "Office", saveCustomLabel: true });
  assert.deepEqual(saved, { ok: true, settings: expected });
  const file = JSON.parse(fs.readFileSync(path.join(home, ".config", "sorvane", "settings.json"), "utf8"));
  assert.deepEqual(file, expected);
  assert.deepEqual(await sendNative({ command: "getSettings" }), { ok: true, settings: expected });
});

test("previewLabelData of a PNG and of a PDF through Chromium", async () => {
  const pdfBase64 = fs.readFileSync(path.join(fixturesDir, "label_4x6.pdf")).toString("base64");
  const cases = [
    { name: "PNG", dataBase64: SMALL_PNG_BASE64, filename: "x.png", backend: "image" },
    { name: "PDF", dataBase64: pdfBase64, filename: "x.pdf", backend: "macOS PDFKit" },
  ];
  for (const c of cases) {
    const reply = await sendNative({ command: "previewLabelData", dataBase64: c.dataBase64, filename: c.filename });
    const { previewDataUrl, ...rest } = reply;
    assert.deepEqual(rest, { ok: true, width: 812, height: 1218, page: 1, pageCount: 1, backend: c.backend, filename: c.filename },
                     c.name);
    assert.ok(previewDataUrl.startsWith("data:image/png;base64,"), c.name);
    const png = Buffer.from(previewDataUrl.slice("data:image/png;base64,".length), "base64");
    assert.equal(png.subarray(1, 4).toString("latin1"), "PNG", c.name);
    assert.equal(png.readUInt32BE(16), 812, c.name);
    assert.equal(png.readUInt32BE(20), 1218, c.name);
  }
});

test("an unknown command comes back as the host's own error", async () => {
  assert.deepEqual(await sendNative({ command: "Ping" }), { ok: false, error: "Unknown command: Ping" });
});

// Chromium records an extension loaded from a folder in the profile's Preferences with only its
// "path"; registration reads the manifest there and allows the ID without the variable.
test("once the browser has run, registration finds the extension in the profile", async () => {
  await context.close(); // writes the profile's preference files
  context = undefined;
  const { TQ418_EXTENSION_IDS, ...withoutIds } = env;
  const run = spawnSync(registerHostPath, [deskPath], { env: withoutIds, encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout).extensionIds, [EXTENSION_ID, "kbmcgjdnoaelfhpibijcdkmnoglepahc"]);
});
