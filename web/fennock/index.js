// Fennock's page: logs in over the event WebSocket, shows the live lines of one log in a
// terminal, and keeps the view's settings (log, filter, presets, pause, recording).
//
// Everything the server sends (names, log names, preset names, error texts) goes into the page
// as text, never as markup.
"use strict";

// ---- Outside addresses, kept here so they are easy to change ---------------------------------

// Address-echo services: a GET of "/ip/" answers the caller's public address as plain text. One
// host is reachable over IPv4 only and the other over IPv6 only, so together they give both
// addresses of this browser. These ipify hosts answer their root with the bare address (no line
// break) and allow any origin; whether they answer "/ip/" too could not be checked from here, so
// if they do not, change the path below (to "/") or the hosts.
const IPV4_ECHO_URL = "https://api4.ipify.org/ip/";
const IPV6_ECHO_URL = "https://api6.ipify.org/ip/";
// Fennock has no public home; the about page ships with the program.
const PROJECT_PAGE_URL = "about.html";

const RECONNECT_DELAY_MS = 10000;
const ECHO_TIMEOUT_MS = 2000;
const HISTORY_LINES = 100;

// ---- Page state ------------------------------------------------------------------------------

let connection = null;
let term = null;
const fitAddon = new FitAddon.FitAddon();
let appendEnabled = true;
let presetsData = [];
let pendingPresetSelection = null;
let loadingPreset = false;
let recording = false;
let recordedLines = [];
let recordedBytes = 0;

const utf8 = new TextEncoder();

function byId(id) {
  return document.getElementById(id);
}

function show(id, visible = true) {
  byId(id).classList.toggle("hidden", !visible);
}

function isShown(id) {
  return !byId(id).classList.contains("hidden");
}

// A value of a server message as text: strings as they are, null and absence as the default,
// anything else as its JSON text.
function textOf(value, fallback = "") {
  if (value === null || value === undefined) return fallback;
  return typeof value === "string" ? value : JSON.stringify(value);
}

function quoted(name) {
  return "\"" + name + "\"";
}

// ---- Connection ------------------------------------------------------------------------------

function setupWebsocket() {
  const scheme = window.location.protocol.startsWith("https") ? "wss" : "ws";
  // location.port is empty on the scheme's default port, which leaves a bare ":" before the
  // path; browsers take that as the default port.
  const address = scheme + "://" + window.location.hostname + ":" + window.location.port +
      "/fennock/";
  const socket = new WebSocket(address);
  connection = socket;

  socket.onopen = () => {
    // The login box is gone only after a login: a reconnect starts a new server session,
    // which needs the password again.
    if (!isShown("login")) sendPasswordLogin();
  };
  socket.onerror = () => {};
  socket.onclose = () => {
    showConnected(false);
    console.log("WebSocket connection closed");
    setTimeout(setupWebsocket, RECONNECT_DELAY_MS);
  };
  socket.onmessage = (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (e) {
      console.log("Unreadable message from the server", e);
      return;
    }
    if (message === null || typeof message !== "object" || Array.isArray(message)) return;
    handleMessage(message);
  };
}

function sendEvent(object) {
  try {
    connection.send(JSON.stringify(object));
  } catch (e) {
    console.log("Unable to send", object, e);
  }
}

function sendPasswordLogin() {
  sendEvent({ apiPassword: byId("password").value, termId: Date.now() });
}

function showConnected(connected) {
  show("greenLed", connected);
  show("greyLed", !connected);
}

function handleMessage(message) {
  if ("name" in message) showName(textOf(message.name));
  switch (message.action) {
    case "authOk":
      onAuthOk(message);
      break;
    case "authFail":
      byId("errorMsg").textContent = textOf(message.error);
      break;
    case "presets":
      onPresets(message);
      break;
    case "presetError":
      alert(textOf(message.error));
      break;
    case "line":
      onLine(textOf(message.line));
      break;
    default:
      break;  // "ping", the not-authorized notice and anything new
  }
}

function showName(name) {
  byId("instancename").textContent = name;
  byId("instancenamelogin").textContent = name;
  show("password_row");
  show("login_row");
}

function onAuthOk(message) {
  show("login", false);
  for (const id of ["terminalScreen", "topBar", "filterInput", "logs", "presets",
                    "savePresetBtn", "deletePresetBtn", "filterIp", "eraser", "recordButton"]) {
    show(id);
  }
  fillLogs(Array.isArray(message.logs) ? message.logs : []);
  populatePresets(message.presets);
  showConnected(true);
  sendEvent({ history: HISTORY_LINES });
  fitStuff();
  updateLog();
  updateFilter();
}

function fillLogs(names) {
  const logs = byId("logs");
  logs.replaceChildren();
  for (const name of names) {
    const text = textOf(name);
    logs.add(new Option(text, text));
  }
}

function onPresets(message) {
  populatePresets(message.presets);
  if (Array.isArray(message.logs)) {
    const logs = byId("logs");
    const selected = logs.value;
    fillLogs(message.logs);
    const names = Array.from(logs.options, (option) => option.value);
    if (names.includes(selected)) {
      logs.value = selected;
    } else if (names.length > 0) {
      // The selected log is gone: the first one is selected now, and the server must know.
      updateLog();
    }
  }
  if (pendingPresetSelection !== null) {
    const presets = byId("presets");
    const index = Array.from(presets.options)
                      .findIndex((option, i) => i > 0 && option.value === pendingPresetSelection);
    if (index > 0) presets.selectedIndex = index;
    pendingPresetSelection = null;
  }
}

function onLine(line) {
  if (!appendEnabled) return;  // paused: the line is dropped, not kept for later
  term.write(line + "\r\n");
  if (recording) recordLine(line);
}

// ---- View ------------------------------------------------------------------------------------

function fitStuff() {
  const terminal = byId("terminal");
  terminal.style.height = (window.innerHeight - 96) + "px";
  terminal.style.width = (window.innerWidth - 5) + "px";
  setTimeout(() => fitAddon.fit(), 50);
}

function enableSwitch() {
  appendEnabled = byId("autoscroll").checked;
  if (appendEnabled) term.scrollToBottom();
}

function clearLog() {
  term.reset();
}

function getText(url) {
  return $.ajax({ url: url, method: "GET", dataType: "text", timeout: ECHO_TIMEOUT_MS });
}

function filterIp() {
  const field = byId("filterInput");
  getText(IPV4_ECHO_URL).then((ipv4) => {
    const apply = (filter) => {
      field.value = filter;
      updateFilter();
    };
    getText(IPV6_ECHO_URL).then(
        (ipv6) => {
          const old = field.value;
          apply(old === "" ? "(" + ipv4 + " || " + ipv6 + ")"
                           : "(" + old + ") && (" + ipv4 + " || " + ipv6 + ")");
        },
        () => {
          const old = field.value;
          apply(old === "" ? ipv4 : "(" + old + ") && " + ipv4);
        });
  }, () => {});
}

// ---- Presets ---------------------------------------------------------------------------------

function populatePresets(list) {
  presetsData = Array.isArray(list) ? list : [];
  const presets = byId("presets");
  const selected = presets.selectedIndex > 0 ? presets.value : null;
  presets.replaceChildren(new Option("(New Preset)", ""));
  for (const preset of presetsData) {
    const name = textOf(preset === null || typeof preset !== "object" ? null : preset.name);
    presets.add(new Option(name, name));
  }
  const index = selected === null ? -1 : Array.from(presets.options).findIndex(
      (option, i) => i > 0 && option.value === selected);
  presets.selectedIndex = index > 0 ? index : 0;
}

function findPreset(name) {
  return presetsData.find((preset) => preset !== null && typeof preset === "object" &&
                                      textOf(preset.name) === name);
}

function selectedPresetName() {
  const presets = byId("presets");
  return presets.selectedIndex > 0 ? presets.value : null;
}

function loadPreset() {
  const name = selectedPresetName();
  if (name === null) return;
  const preset = findPreset(name);
  if (preset === undefined) return;
  // A log that the list does not hold leaves the list without a selection, and "" is sent.
  byId("logs").value = textOf(preset.log);
  byId("filterInput").value = textOf(preset.filter);
  loadingPreset = true;
  try {
    updateLog();
    updateFilter();
  } finally {
    loadingPreset = false;
  }
}

// A log or filter chosen by hand no longer matches the preset shown.
function leavePreset() {
  if (!loadingPreset) byId("presets").selectedIndex = 0;
}

function updateLog() {
  leavePreset();
  sendEvent({ log: byId("logs").value });
}

function updateFilter() {
  leavePreset();
  sendEvent({ filter: byId("filterInput").value });
}

function savePreset() {
  let name = selectedPresetName();
  const log = byId("logs").value;
  const filter = byId("filterInput").value;
  if (name === null) {
    const answer = prompt("Enter a name for this preset:", "");
    if (answer === null) return;
    name = answer.trim();
    if (name === "") return;
    if (findPreset(name) !== undefined &&
        !confirm("A preset named " + quoted(name) + " already exists. Overwrite it?")) {
      return;
    }
  } else if (!confirm("Overwrite the preset " + quoted(name) + "?")) {
    return;
  }
  sendEvent({ savePreset: { name: name, log: log, filter: filter } });
  pendingPresetSelection = name;
}

function deletePreset() {
  const name = selectedPresetName();
  if (name === null) return;
  if (confirm("Delete the preset " + quoted(name) + "?")) sendEvent({ deletePreset: name });
}

// ---- Recording -------------------------------------------------------------------------------

// Control sequences (colours, cursor moves) and operating-system commands (titles, links),
// which a saved text file should not carry.
const CONTROL_SEQUENCE = /\x1b\[[0-9;?]*[\x20-\x2f]*[\x40-\x7e]/g;
const OS_COMMAND = /\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g;

function toggleRecording() {
  const button = byId("recordButton");
  if (!recording) {
    recordedLines = [];
    recordedBytes = 0;
    recording = true;
    button.classList.add("recording");
    button.title = "Stop Recording and Save";
    return;
  }
  recording = false;
  button.classList.remove("recording");
  button.title = "Start Recording";
  const text = recordedLines.map((line) => line + "\n").join("");
  saveRecording(text);
}

function recordLine(line) {
  const plain = line.replace(CONTROL_SEQUENCE, "").replace(OS_COMMAND, "");
  recordedLines.push(plain);
  recordedBytes += utf8.encode(plain).length + 1;
}

function updateRecordTooltip() {
  if (!recording) return;
  const count = recordedLines.length;
  byId("recordButton").title = "Recording: " + count + (count === 1 ? " line, " : " lines, ") +
      formatBytes(recordedBytes) + "\nClick to stop and save";
}

function formatBytes(bytes) {
  const units = ["bytes", "KB", "MB", "GB"];
  let size = bytes;
  let unit = 0;
  while (size >= 1024 && unit < units.length - 1) {
    size /= 1024;
    unit++;
  }
  return (unit === 0 ? String(Math.round(size)) : size.toFixed(1)) + " " + units[unit];
}

function two(number) {
  return String(number).padStart(2, "0");
}

function suggestedRecordingName(now = new Date()) {
  const log = (byId("logs").value || "log").replace(/[^A-Za-z0-9_.-]+/g, "_");
  const date = now.getUTCFullYear() + "-" + two(now.getUTCMonth() + 1) + "-" +
      two(now.getUTCDate());
  const time = two(now.getUTCHours()) + "-" + two(now.getUTCMinutes()) + "-" +
      two(now.getUTCSeconds());
  return log + "_" + date + "_" + time + ".log";
}

async function saveRecording(text) {
  const suggested = suggestedRecordingName();
  if (typeof window.showSaveFilePicker === "function") {
    try {
      for (;;) {
        let handle;
        try {
          handle = await window.showSaveFilePicker({
            suggestedName: suggested,
            types: [
              { description: "Log File", accept: { "text/plain": [".log"] } },
              { description: "Text File", accept: { "text/plain": [".txt"] } },
            ],
          });
        } catch (e) {
          if (e && e.name === "AbortError") {
            if (confirm("Discard the recording?")) return;
            continue;
          }
          throw e;
        }
        const writable = await handle.createWritable();
        await writable.write(text);
        await writable.close();
        return;
      }
    } catch (e) {
      console.log("Unable to save through the file picker", e);
    }
  }
  downloadRecording(text, suggested);
}

function downloadRecording(text, suggested) {
  const answer = prompt("Save recording as (.log or .txt):", suggested);
  if (answer === null) return;
  let name = answer.trim();
  if (name === "") name = suggested;
  if (!/\.(log|txt)$/i.test(name)) name += ".log";
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// ---- Start -----------------------------------------------------------------------------------

function wireControls() {
  byId("login_btn").addEventListener("click", sendPasswordLogin);
  // The form is there for the browser's password handling; Enter is handled on key release.
  byId("passwordForm").addEventListener("submit", (event) => event.preventDefault());
  byId("password").addEventListener("keyup", (event) => {
    if (event.keyCode === 13) sendPasswordLogin();
  });
  byId("autoscroll").addEventListener("change", enableSwitch);
  byId("eraser").addEventListener("click", clearLog);
  byId("filterIp").addEventListener("click", filterIp);
  byId("aboutIcon").addEventListener("click", () => {
    window.open(PROJECT_PAGE_URL, "_blank", "noopener");
  });
  byId("recordButton").addEventListener("click", toggleRecording);
  byId("recordButton").addEventListener("mouseenter", updateRecordTooltip);
  byId("presets").addEventListener("change", loadPreset);
  byId("savePresetBtn").addEventListener("click", savePreset);
  byId("deletePresetBtn").addEventListener("click", deletePreset);
  byId("logs").addEventListener("change", updateLog);
  byId("filterInput").addEventListener("change", updateFilter);
  window.addEventListener("resize", fitStuff);
}

window.addEventListener("load", () => {
  term = new Terminal({ cursorBlink: false, scrollback: 200, fontSize: 12 });
  term.open(byId("terminal"));
  term.loadAddon(fitAddon);
  wireControls();
  setupWebsocket();
});
