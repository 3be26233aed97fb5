// The logs list box and the filter field decide which live lines reach the page.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
  TEST_TIMEOUT_MS, logIn, receivedLines, sentMessages, syncWithServer, waitForLineHandled,
  waitForTerminalLine, withFennock,
} from "./support.js";

test("the chosen log and the committed filter decide what arrives", { timeout: TEST_TIMEOUT_MS },
     async () => {
  const logs = { alpha: ["alpha starts"], beta: ["beta starts"] };
  await withFennock({ name: "Root", logs }, async ({ fennock, browser }) => {
    const page = await logIn(browser, fennock);
    // A second tab on the whole tree; it connected later, so a line that the first tab were to
    // get would reach the first tab before this one.
    const witness = await logIn(browser, fennock);

    await page.selectOption("#logs", "beta");
    assert.deepEqual((await sentMessages(page)).at(-1), { log: "beta" });
    await syncWithServer(page);

    fennock.append("alpha", "alpha live 1");
    await waitForLineHandled(witness, "alpha live 1");
    fennock.append("beta", "beta live 1");
    await waitForTerminalLine(page, "beta live 1");
    assert.ok(!(await receivedLines(page)).includes("alpha live 1"), "other logs' lines stay away");

    // Typing alone sends nothing; the lines of the log still all arrive.
    const sentBefore = (await sentMessages(page)).length;
    await page.fill("#filterInput", "ERROR || FATAL");
    fennock.append("beta", "beta info 2");
    await waitForTerminalLine(page, "beta info 2");
    assert.equal((await sentMessages(page)).length, sentBefore);

    // Enter commits the text.
    await page.press("#filterInput", "Enter");
    assert.deepEqual((await sentMessages(page)).at(-1), { filter: "ERROR || FATAL" });
    await syncWithServer(page);
    fennock.append("beta", "beta info 3", "beta ERROR 4");
    await waitForTerminalLine(page, "beta ERROR 4");
    assert.ok(!(await receivedLines(page)).includes("beta info 3"), "the filter holds lines back");

    // Leaving the field commits too; an empty filter lets everything of the log through again.
    await page.fill("#filterInput", "");
    await page.locator("#logs").focus();
    assert.deepEqual((await sentMessages(page)).at(-1), { filter: "" });
    await syncWithServer(page);
    fennock.append("beta", "beta info 5");
    await waitForTerminalLine(page, "beta info 5");
  });
});
