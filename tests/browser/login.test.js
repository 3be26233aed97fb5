// Logging in: straight to the terminal without a password; with one, the login box, a wrong
// password's message and a right login. Keeps a screenshot of the logged-in page.

import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";

import {
  TEST_TIMEOUT_MS, artifactsDir, isVisible, optionTexts, sentMessages,
  waitForTerminalLine, waitForView, waitUntil, withFennock,
} from "./support.js";

test("without a password the page goes straight to the terminal and shows live lines",
     { timeout: TEST_TIMEOUT_MS }, async () => {
  const logs = {
    "web/access": ["GET /index.html 200", "\u001b[32mPOST /api/orders 201\u001b[0m"],
    errors: ["\u001b[31mERROR\u001b[0m disk almost full"],
  };
  await withFennock({ name: "Shop Servers", logs }, async ({ fennock, browser }) => {
    const page = await browser.open(fennock);
    await waitForView(page, "#terminalScreen", "the terminal (after \"authOk\")");

    assert.equal(await isVisible(page, "#login"), false);
    assert.equal(await isVisible(page, "#topBar"), true);
    assert.equal(await page.textContent("#instancename"), "Shop Servers");
    assert.equal(await isVisible(page, "#greenLed"), true);
    assert.equal(await isVisible(page, "#greyLed"), false);
    for (const control of ["#autoscroll", "#recordButton", "#eraser", "#filterIp", "#aboutIcon",
                           "#presets", "#savePresetBtn", "#deletePresetBtn", "#logs", "#filterInput"]) {
      assert.equal(await isVisible(page, control), true, `${control} is shown`);
    }
    // The root first, then its sources in order; the first entry is selected.
    assert.deepEqual(await optionTexts(page, "#logs"), ["Shop Servers", "web/access", "errors"]);
    assert.equal(await page.inputValue("#logs"), "Shop Servers");
    assert.deepEqual(await optionTexts(page, "#presets"), ["(New Preset)"]);

    // No password: nothing to log in with, then history, log and filter in this order.
    await waitUntil(async () => (await sentMessages(page)).length >= 3, { message: "three requests" });
    assert.deepEqual((await sentMessages(page)).slice(0, 3),
                     [{ history: 100 }, { log: "Shop Servers" }, { filter: "" }]);

    fennock.append("web/access", "GET /live/1 200");
    fennock.append("errors", "\u001b[31mERROR\u001b[0m live failure");
    await waitForTerminalLine(page, "GET /live/1 200");
    await waitForTerminalLine(page, "ERROR live failure");
    // Colour escapes are drawn as colours.
    const colour = await page.evaluate(() => {
      const buffer = term.buffer.active;
      for (let i = 0; i < buffer.length; i++) {
        const line = buffer.getLine(i);
        if (line.translateToString(true) === "ERROR live failure") {
          const cell = line.getCell(0);
          return { palette: cell.isFgPalette(), colour: cell.getFgColor() };
        }
      }
      return null;
    });
    assert.deepEqual(colour, { palette: true, colour: 1 });
    await page.screenshot({ path: path.join(artifactsDir(), "logged-in.png") });

    // The about button opens our own about page in a new tab.
    const [about] = await Promise.all([browser.context.waitForEvent("page"),
                                       page.click("#aboutIcon")]);
    await about.waitForLoadState();
    assert.equal(new URL(about.url()).pathname, "/about.html");
    assert.equal(await about.title(), "About Fennock");
    assert.deepEqual(page.errors, []);
  });
});

test("with a password the login box asks for it, refuses a wrong one and accepts the right one",
     { timeout: TEST_TIMEOUT_MS }, async () => {
  await withFennock({ name: "Locked Box", password: "s3cret pass" }, async ({ fennock, browser }) => {
    const page = await browser.open(fennock);
    await waitForView(page, "#password", "the password field (after the name announcement)");
    assert.equal(await page.textContent("#instancenamelogin"), "Locked Box");
    assert.equal(await isVisible(page, "#login_btn"), true);
    assert.equal(await page.textContent("#login_btn"), "Login");
    assert.equal(await isVisible(page, "#topBar"), false);
    assert.equal(await isVisible(page, "#terminalScreen"), false);

    await page.fill("#password", "s3cret");
    await page.click("#login_btn");
    await waitUntil(() => page.textContent("#errorMsg"), {
      message: "the error message", accept: (text) => text === "Invalid Password!" });
    assert.equal(await isVisible(page, "#login"), true);

    // Enter, released in the field, logs in too.
    await page.fill("#password", "s3cret pass");
    await page.press("#password", "Enter");
    await waitForView(page, "#terminalScreen", "the terminal (after \"authOk\")");
    assert.equal(await isVisible(page, "#login"), false);
    assert.equal(await page.textContent("#instancename"), "Locked Box");

    const logins = (await sentMessages(page)).filter((message) => "apiPassword" in message);
    assert.deepEqual(logins.map((message) => message.apiPassword), ["s3cret", "s3cret pass"]);
    for (const login of logins) assert.equal(typeof login.termId, "number");
  });
});

test("names and error texts from the server are shown as text, never as markup",
     { timeout: TEST_TIMEOUT_MS }, async () => {
  const name = "<img src=x onerror=\"window.injected=1\"><b>Root</b>";
  const logName = "<i>app</i> & co";
  await withFennock({ name, password: "pw", logs: { [logName]: [] } }, async ({ fennock, browser }) => {
    const page = await browser.open(fennock);
    await waitForView(page, "#password", "the password field (after the name announcement)");
    assert.equal(await page.textContent("#instancenamelogin"), name);
    await page.fill("#password", "pw");
    await page.click("#login_btn");
    await waitForView(page, "#terminalScreen", "the terminal (after \"authOk\")");
    assert.equal(await page.textContent("#instancename"), name);
    assert.deepEqual(await optionTexts(page, "#logs"), [name, logName]);
    assert.equal(await page.evaluate(() => document.querySelectorAll("img[src=x], b, i").length), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
  });
});
