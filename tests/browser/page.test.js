// The page as the program serves it, before any message of the event protocol: its files, its
// libraries, its pictures and the login box while the connection is being made.

import assert from "node:assert/strict";
import { test } from "node:test";

import { TEST_TIMEOUT_MS, isVisible, waitUntil, withFennock } from "./support.js";

test("the page loads its style sheet, libraries, script and pictures from the program",
     { timeout: TEST_TIMEOUT_MS }, async () => {
  await withFennock({}, async ({ fennock, browser }) => {
    const page = await browser.open();
    const responses = [];
    page.on("response", (response) => responses.push(response));
    await page.goto(fennock.url, { waitUntil: "load" });

    assert.equal(await page.title(), "Fennock");
    // Relative addresses, in this order: the terminal's styles, then the scripts.
    const loaded = await page.evaluate(() => [
      ...Array.from(document.querySelectorAll("link[rel=stylesheet]"), (l) => l.getAttribute("href")),
      ...Array.from(document.scripts, (s) => s.getAttribute("src")),
    ]);
    assert.deepEqual(loaded, ["node_modules/xterm/css/xterm.css", "jquery.min.js",
                              "node_modules/xterm/lib/xterm.js",
                              "node_modules/xterm-addon-fit/lib/xterm-addon-fit.js", "index.js"]);
    const failed = responses.filter((r) => r.url().startsWith(fennock.url) && r.status() !== 200)
                       .map((r) => `${r.status()} ${r.url()}`);
    assert.deepEqual(failed, []);

    const libraries = await page.evaluate(() => ({
      jquery: window.jQuery && jQuery.fn.jquery,
      terminal: typeof Terminal,
      fit: typeof FitAddon === "object" && typeof FitAddon.FitAddon,
      xtermStyles: Array.from(document.styleSheets).some((sheet) =>
          Array.from(sheet.cssRules).some((rule) => rule.selectorText === ".xterm")),
      terminalOpened: document.querySelector("#terminal .xterm") !== null,
    }));
    assert.deepEqual(libraries, { jquery: "3.5.1", terminal: "function", fit: "function",
                                  xtermStyles: true, terminalOpened: true });

    // Every picture of the page, shown or not yet, is a real image.
    const broken = await page.evaluate(async () => {
      const images = Array.from(document.images);
      await Promise.all(images.map((image) => image.decode().catch(() => {})));
      return images.filter((image) => !image.complete || image.naturalWidth === 0)
                   .map((image) => image.getAttribute("src"));
    });
    assert.deepEqual(broken, []);
    assert.deepEqual(page.errors, []);

    const about = await page.request.get(fennock.url + "about.html");
    assert.equal(about.status(), 200);
    assert.match(about.headers()["content-type"], /^text\/html/);
    assert.match(await about.text(), /Fennock taps into several log streams at once/);
  });
});

test("while the connection is being made the login box says Connecting... and asks nothing",
     { timeout: TEST_TIMEOUT_MS }, async () => {
  await withFennock({ password: "secret" }, async ({ fennock, browser }) => {
    const page = await browser.open();
    // Hold the event WebSocket open without a server behind it: the page waits for a name.
    const sockets = [];
    await page.routeWebSocket(/\/fennock\/$/, (socket) => sockets.push(socket.url()));
    await page.goto(fennock.url);
    await waitUntil(() => sockets.length > 0, { message: "the page to open its WebSocket" });

    assert.deepEqual(sockets, [`ws://127.0.0.1:${fennock.port}/fennock/`]);
    assert.equal(await page.textContent("#instancenamelogin"), "Connecting...");
    assert.equal(await isVisible(page, "#login"), true);
    assert.equal(await page.textContent("#errorMsg"), "");
    for (const hidden of ["#password_row", "#login_row", "#topBar", "#terminalScreen"]) {
      assert.equal(await isVisible(page, hidden), false, `${hidden} is hidden`);
    }
    assert.deepEqual(await page.evaluate(() => window.__sent), []);
  });
});
