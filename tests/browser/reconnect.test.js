// A server that goes away and comes back: the page shows it is disconnected, tries again every
// 10 s, logs in again with the password it was given and carries on with the first log.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
  RECONNECT_WAIT_MS, TEST_TIMEOUT_MS, WAIT_MS, isVisible, logIn, sentMessages, terminalLines,
  waitForTerminalLine, waitUntil, withFennock,
} from "./support.js";

test("after the server restarts the page logs in again and shows lines", { timeout: TEST_TIMEOUT_MS },
     async () => {
  const logs = { app: ["written before the restart"] };
  await withFennock({ name: "Root", logs, password: "pw" }, async ({ fennock, browser }) => {
    const page = await logIn(browser, fennock, "pw");
    const consoleTexts = [];
    page.on("console", (message) => consoleTexts.push(message.text()));
    await waitForTerminalLine(page, "written before the restart");
    await page.selectOption("#logs", "app");

    await fennock.stop();
    await page.locator("#greyLed").waitFor({ state: "visible", timeout: WAIT_MS });
    assert.equal(await isVisible(page, "#greenLed"), false);
    assert.equal(await isVisible(page, "#greyLed"), true);
    await waitUntil(() => consoleTexts.includes("WebSocket connection closed"),
                    { message: "the closed connection on the console" });
    // The view stays; the login box does not come back.
    assert.equal(await isVisible(page, "#terminalScreen"), true);
    assert.equal(await isVisible(page, "#login"), false);

    await fennock.launch(fennock.port);
    await page.locator("#greenLed").waitFor({ state: "visible", timeout: RECONNECT_WAIT_MS });
    assert.equal(await isVisible(page, "#greyLed"), false);
    const logins = (await sentMessages(page)).filter((message) => "apiPassword" in message);
    assert.deepEqual(logins.map((message) => message.apiPassword), ["pw", "pw"]);

    // A new session: the first log again, and the history written once more below.
    await waitUntil(async () => (await sentMessages(page)).filter((m) => "history" in m).length,
                    { message: "a second history request", accept: (count) => count === 2 });
    assert.equal(await page.inputValue("#logs"), "Root");
    fennock.append("app", "written after the restart");
    await waitForTerminalLine(page, "written after the restart");
    const lines = await terminalLines(page);
    assert.equal(lines.filter((line) => line === "written before the restart").length, 2);
  });
});
