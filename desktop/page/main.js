"use strict";
// Stand-in page: asks the backend for its start-up state through the window's bridge and shows
// the answer.
async function showBootstrapState() {
  const status = document.getElementById("status");
  const snapshot = document.getElementById("snapshot");
  if (typeof window.sorvaneInvoke !== "function") {
    status.textContent = "No bridge: open this page in the Sorvane for Zebra window.";
    status.className = "failed";
    return;
  }
  try {
    const state = await window.sorvaneInvoke("bootstrap_state", {});
    status.textContent = "bootstrap_state answered";
    snapshot.textContent = JSON.stringify(state, null, 2);
  } catch (error) {
    status.textContent = "bootstrap_state failed: " + error.message;
    status.className = "failed";
  }
}
document.addEventListener("DOMContentLoaded", showBootstrapState);
