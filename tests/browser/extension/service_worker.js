"use strict";
// Test-only extension: the end-to-end test evaluates chrome.runtime.sendNativeMessage in this
// worker, so the request carries this extension's origin exactly as a real extension's would.
// The worker needs no code of its own; its fixed "key" in manifest.json gives it a fixed ID,
// dkippghdfhcpkjkpfijgnkgkkkhchbgc, which the test allows through TQ418_EXTENSION_IDS and
// registration later finds in the profile under its name.
self.addEventListener("install", () => self.skipWaiting());
