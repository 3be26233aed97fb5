// Shared helpers of the browser tests: start the real program on a small configuration in a
// temporary folder, drive Debian's chromium at its page, and wait for conditions.
//
// Nothing here reaches the internet: every request that is not for 127.0.0.1 is refused unless
// a test routes it itself.

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoDir = path.resolve(here, "..", "..");

// Generous limits: a loaded machine may be slow, and nothing here measures speed.
export const WAIT_MS = 30000;
// The page tries again 10 s after a connection closed; allow for a couple of tries.
export const RECONNECT_WAIT_MS = 45000;
export const TEST_TIMEOUT_MS = 180000;

export function binaryPath() {
  return process.env.FENNOCK_BINARY || path.join(repoDir, "build", "fennock");
}

export function artifactsDir() {
  const dir = process.env.FENNOCK_ARTIFACTS || path.join(repoDir, "build", "test-artifacts");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// The chromium on PATH (Debian installs /usr/bin/chromium); a clear failure without one.
export function chromiumPath() {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir || ".", name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error("chromium was not found on PATH; scripts/install-deps installs Debian's chromium");
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Waits until `probe` returns a value that `accept` takes (truthy by default); returns it.
export async function waitUntil(probe, { timeout = WAIT_MS, message = "condition", accept } = {}) {
  const ok = accept || ((value) => Boolean(value));
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await probe();
    if (ok(last)) return last;
    if (Date.now() > deadline) {
      throw new Error(`Timed out after ${timeout} ms waiting for ${message}; last seen: ` +
                      JSON.stringify(last));
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// ---- The program -----------------------------------------------------------------------------

// One running fennock: a root container named `name` holding one tail source per entry of
// `logs` ({ name: [initial lines] }, each source with `sourceSettings` added), with "apiPort" 0
// (or `port`) and, when given, a password.
export class Fennock {
  static async start({ name = "Test Root", logs = { app: [] }, password, port = 0,
                       sourceSettings = {} } = {}) {
    const fennock = new Fennock(name, logs, password, sourceSettings);
    await fennock.launch(port);
    return fennock;
  }

  constructor(name, logs, password, sourceSettings) {
    this.dir = tempDir("fennock-browser-");
    this.name = name;
    this.password = password;
    this.files = {};
    const sources = [];
    let index = 0;
    for (const [logName, lines] of Object.entries(logs)) {
      const file = path.join(this.dir, `log${index++}.log`);
      fs.writeFileSync(file, lines.map((line) => line + "\n").join(""));
      this.files[logName] = file;
      sources.push({ _type: "tail", _file: file, _name: logName, ...sourceSettings });
    }
    this.config = { _name: name, _sources: sources };
    if (password !== undefined) this.config.apiPassword = password;
    this.configPath = path.join(this.dir, "fennock.json");
    this.process = null;
    this.port = 0;
    this.stderr = "";
  }

  get url() {
    return `http://127.0.0.1:${this.port}/`;
  }

  async launch(port) {
    fs.writeFileSync(this.configPath, JSON.stringify({ ...this.config, apiPort: port }, null, 2));
    const binary = binaryPath();
    if (!fs.existsSync(binary)) throw new Error(`No program at ${binary}; build it first`);
    const child = spawn(binary, ["-f", this.configPath], {
      cwd: this.dir,
      stdio: ["ignore", "ignore", "pipe"],
      env: { ...process.env, HOSTNAME: "browser-test" },
    });
    this.process = child;
    this.stderr = "";
    this.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    this.port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(
          `fennock printed no web address within ${WAIT_MS} ms:\n${this.stderr}`)), WAIT_MS);
      child.stderr.setEncoding("utf8");
      child.stderr.on("data", (chunk) => {
        this.stderr += chunk;
        const match = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(this.stderr);
        if (match) {
          clearTimeout(timer);
          resolve(Number(match[1]));
        }
      });
      child.once("exit", (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`fennock ended (${code ?? signal}) before serving:\n${this.stderr}`));
      });
    });
  }

  // Appends lines to the file that the log `logName` follows.
  append(logName, ...lines) {
    fs.appendFileSync(this.files[logName], lines.map((line) => line + "\n").join(""));
  }

  // Ends the program (and so every connection of the page) and waits until it is gone.
  async stop() {
    if (!this.process || this.process.exitCode !== null || this.process.signalCode !== null) return;
    this.process.kill("SIGTERM");
    const killer = setTimeout(() => this.process.kill("SIGKILL"), 20000);
    await this.exited;
    clearTimeout(killer);
  }

  // Starts the program again on the same port, as a restarted server would be.
  async restart() {
    const port = this.port;
    await this.stop();
    await this.launch(port);
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  readConfig() {
    return JSON.parse(fs.readFileSync(this.configPath, "utf8"));
  }
}

// ---- The browser -----------------------------------------------------------------------------

// Records, inside the page, every WebSocket message the page sends and every one it receives.
// The listener runs before the page's own handler in the same task, so a message seen here from
// a later evaluation has been handled by the page already.
function recordWebSocketTraffic() {
  const Native = window.WebSocket;
  window.__sent = [];
  window.__received = [];
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (event) => window.__received.push(String(event.data)));
    }
    send(data) {
      window.__sent.push(String(data));
      return super.send(data);
    }
  };
}

export class Browser {
  // A fresh chromium with its own user-data folder; closed by dispose().
  static async launch({ forceDownloadFallback = false } = {}) {
    const userDataDir = tempDir("fennock-chromium-");
    const args = ["--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    const context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: chromiumPath(),
      headless: true,
      args,
      viewport: { width: 1280, height: 720 },
      acceptDownloads: true,
    });
    // Anything but this machine is out of bounds; tests route the outside services they use.
    await context.route((url) => !["127.0.0.1", "localhost"].includes(url.hostname),
                        (route) => route.abort("blockedbyclient"));
    await context.addInitScript(recordWebSocketTraffic);
    if (forceDownloadFallback) {
      await context.addInitScript(() => {
        delete Window.prototype.showSaveFilePicker;
        delete window.showSaveFilePicker;
      });
    }
    return new Browser(context, userDataDir);
  }

  constructor(context, userDataDir) {
    this.context = context;
    this.userDataDir = userDataDir;
  }

  // A new tab at the page of `fennock`, with its dialogs scripted (see Dialogs).
  async open(fennock) {
    const page = await this.context.newPage();
    page.dialogs = new Dialogs(page);
    page.errors = [];
    page.on("pageerror", (error) => page.errors.push(String(error)));
    if (fennock) await page.goto(fennock.url);
    return page;
  }

  async dispose() {
    await this.context.close();
    fs.rmSync(this.userDataDir, { recursive: true, force: true });
  }
}

// The page's alerts, prompts and confirmations: each is answered by the next scripted answer
// (true/false for a confirmation, text or null for a prompt) and recorded with its message.
// An unscripted dialog is dismissed.
export class Dialogs {
  constructor(page) {
    this.seen = [];
    this.answers = [];
    page.on("dialog", async (dialog) => {
      const record = { type: dialog.type(), message: dialog.message(),
                       defaultValue: dialog.defaultValue() };
      this.seen.push(record);
      const answer = this.answers.length ? this.answers.shift() : false;
      if (answer === false || answer === null) await dialog.dismiss();
      else await dialog.accept(typeof answer === "string" ? answer : undefined);
    });
  }

  answer(...answers) {
    this.answers.push(...answers);
  }

  // Runs `action` and returns the `count` dialogs it brought up.
  async during(action, count = 1) {
    const start = this.seen.length;
    await action();
    await waitUntil(() => this.seen.length >= start + count, { message: `${count} dialog(s)` });
    return this.seen.slice(start, start + count);
  }
}

// ---- Reading the page ------------------------------------------------------------------------

// The terminal's text, one entry per line, without the empty lines at its end.
export async function terminalLines(page) {
  return page.evaluate(() => {
    const buffer = term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
    while (lines.length && lines[lines.length - 1] === "") lines.pop();
    return lines;
  });
}

export async function waitForTerminalLine(page, text, timeout = WAIT_MS) {
  return waitUntil(() => terminalLines(page), {
    timeout,
    message: `the terminal to show ${JSON.stringify(text)}`,
    accept: (lines) => lines.includes(text),
  });
}

// The messages the page has sent / received so far, parsed.
export async function sentMessages(page) {
  return (await page.evaluate(() => window.__sent)).map((text) => JSON.parse(text));
}

export async function receivedMessages(page) {
  return (await page.evaluate(() => window.__received)).map((text) => JSON.parse(text));
}

// Waits until the page has handled the line event carrying `line`.
export async function waitForLineHandled(page, line) {
  await waitUntil(async () => (await receivedMessages(page)).some(
      (message) => message.action === "line" && message.line === line),
                  { message: `the page to receive the line ${JSON.stringify(line)}` });
}

export async function isVisible(page, selector) {
  return page.locator(selector).isVisible();
}

// Opens the page and waits for the terminal view (no password, or after `password`).
export async function logIn(browser, fennock, password) {
  const page = await browser.open(fennock);
  if (password !== undefined) {
    await waitForView(page, "#password", "the password field (after the name announcement)");
    await page.fill("#password", password);
    await page.click("#login_btn");
  }
  await waitForView(page, "#terminalScreen", "the terminal (after \"authOk\")");
  // The log and filter go out right after the login; lines follow from then on.
  await waitUntil(async () => (await sentMessages(page)).some((message) => "filter" in message),
                  { message: "the page to send its filter" });
  return page;
}

// Waits for a part of the page to show; on a time-out, says what the page got from the server.
export async function waitForView(page, selector, what, timeout = WAIT_MS) {
  try {
    await page.locator(selector).waitFor({ state: "visible", timeout });
  } catch (error) {
    const received = await page.evaluate(() => window.__received).catch(() => []);
    error.message = `The page did not show ${what} within ${timeout} ms; it received ` +
                    `${received.length} message(s): ${received.slice(0, 5).join(" ")}\n` + error.message;
    throw error;
  }
}

export async function optionTexts(page, selector) {
  return page.locator(`${selector} option`).allTextContents();
}

// Runs `body` with a started program (options of Fennock.start) and a browser (options of
// Browser.launch under `browser`), and always cleans both up.
export async function withFennock(options, body) {
  const fennock = await Fennock.start(options);
  let browser;
  try {
    browser = await Browser.launch(options.browser);
    await body({ fennock, browser });
  } catch (error) {
    if (fennock.stderr) error.message += `\n--- fennock's standard error ---\n${fennock.stderr}`;
    throw error;
  } finally {
    if (browser) await browser.dispose();
    await fennock.dispose();
  }
}

// Makes sure the server has handled every message the page sent so far: the server answers one
// session's messages in order, and a history request of 1 is answered with one line event (the
// history must hold a line, so give the logs initial lines). No live line may be in flight.
export async function syncWithServer(page) {
  const lineCount = async () =>
    (await receivedMessages(page)).filter((message) => message.action === "line").length;
  const before = await lineCount();
  await page.evaluate(() => sendEvent({ history: 1 }));
  await waitUntil(lineCount, { message: "the server to answer a history request",
                               accept: (count) => count > before });
}

export async function receivedLines(page) {
  return (await receivedMessages(page)).filter((message) => message.action === "line")
      .map((message) => message.line);
}
