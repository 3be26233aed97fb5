// Presets: saved under a name asked for, applied, overwritten after a confirmation, deleted.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
  TEST_TIMEOUT_MS, logIn, optionTexts, receivedLines, sentMessages, syncWithServer,
  waitForTerminalLine, waitUntil, withFennock,
} from "./support.js";

async function presetsShown(page, expected) {
  await waitUntil(() => optionTexts(page, "#presets"), {
    message: `the presets ${JSON.stringify(expected)}`,
    accept: (texts) => JSON.stringify(texts) === JSON.stringify(expected),
  });
}

test("a preset is saved, applied, overwritten and deleted", { timeout: TEST_TIMEOUT_MS },
     async () => {
  const logs = { web: ["web starts"], db: ["db starts"] };
  await withFennock({ name: "Root", logs }, async ({ fennock, browser }) => {
    const page = await logIn(browser, fennock);

    // Save the current view as a new preset; its name is asked for and it is selected after.
    await page.selectOption("#logs", "db");
    await page.fill("#filterInput", "ERROR");
    await page.press("#filterInput", "Enter");
    page.dialogs.answer("  slow queries  ");
    const [ask] = await page.dialogs.during(() => page.click("#savePresetBtn"));
    assert.deepEqual(ask, { type: "prompt", message: "Enter a name for this preset:", defaultValue: "" });
    assert.deepEqual((await sentMessages(page)).at(-1),
                     { savePreset: { name: "slow queries", log: "db", filter: "ERROR" } });
    await presetsShown(page, ["(New Preset)", "slow queries"]);
    assert.equal(await page.inputValue("#presets"), "slow queries");

    // A log or filter changed by hand leaves the preset.
    await page.selectOption("#logs", "Root");
    assert.equal(await page.inputValue("#presets"), "");
    await page.fill("#filterInput", "");
    await page.press("#filterInput", "Enter");

    // Applying it restores the log and the filter, and the server gets both.
    await page.selectOption("#presets", "slow queries");
    assert.equal(await page.inputValue("#logs"), "db");
    assert.equal(await page.inputValue("#filterInput"), "ERROR");
    assert.deepEqual((await sentMessages(page)).slice(-2), [{ log: "db" }, { filter: "ERROR" }]);
    assert.equal(await page.inputValue("#presets"), "slow queries");
    await syncWithServer(page);
    fennock.append("db", "db info 1", "db ERROR 2");
    await waitForTerminalLine(page, "db ERROR 2");
    assert.ok(!(await receivedLines(page)).includes("db info 1"));

    // The preset is kept by the program: a new page finds it.
    const other = await logIn(browser, fennock);
    assert.deepEqual(await optionTexts(other, "#presets"), ["(New Preset)", "slow queries"]);
    await other.close();

    // Saving a new preset under a taken name asks first; declining sends nothing.
    await page.selectOption("#presets", "");
    await page.fill("#filterInput", "WARN");
    await page.press("#filterInput", "Enter");
    let sent = (await sentMessages(page)).length;
    page.dialogs.answer("slow queries", false);
    let [, confirmation] = await page.dialogs.during(() => page.click("#savePresetBtn"), 2);
    assert.deepEqual(confirmation, { type: "confirm", defaultValue: "",
      message: "A preset named \"slow queries\" already exists. Overwrite it?" });
    assert.equal((await sentMessages(page)).length, sent);

    page.dialogs.answer("slow queries", true);
    await page.dialogs.during(() => page.click("#savePresetBtn"), 2);
    assert.deepEqual((await sentMessages(page)).at(-1),
                     { savePreset: { name: "slow queries", log: "db", filter: "WARN" } });
    await waitUntil(() => page.inputValue("#presets"), { message: "the overwritten preset selected",
                                                          accept: (value) => value === "slow queries" });

    // Saving over the selected preset asks whether to overwrite it.
    sent = (await sentMessages(page)).length;
    page.dialogs.answer(false);
    [confirmation] = await page.dialogs.during(() => page.click("#savePresetBtn"));
    assert.equal(confirmation.message, "Overwrite the preset \"slow queries\"?");
    assert.equal((await sentMessages(page)).length, sent);

    // Applying it again gives the overwritten filter.
    await page.selectOption("#presets", "");
    await page.selectOption("#presets", "slow queries");
    assert.equal(await page.inputValue("#filterInput"), "WARN");

    // Delete asks first; "(New Preset)" cannot be deleted.
    page.dialogs.answer(true);
    [confirmation] = await page.dialogs.during(() => page.click("#deletePresetBtn"));
    assert.equal(confirmation.message, "Delete the preset \"slow queries\"?");
    assert.deepEqual((await sentMessages(page)).at(-1), { deletePreset: "slow queries" });
    await presetsShown(page, ["(New Preset)"]);
    sent = (await sentMessages(page)).length;
    const dialogs = page.dialogs.seen.length;
    await page.click("#deletePresetBtn");
    await syncWithServer(page);
    assert.equal(page.dialogs.seen.length, dialogs);
    assert.equal((await sentMessages(page)).length, sent + 1);  // the sync's own request
    assert.deepEqual(fennock.readConfig()._presets ?? [], []);
  });
});

test("a refused preset change shows the server's message", { timeout: TEST_TIMEOUT_MS }, async () => {
  await withFennock({ name: "Root", logs: { app: ["app starts"] } }, async ({ fennock, browser }) => {
    const page = await logIn(browser, fennock);
    // A preset that exists nowhere cannot be deleted; the page offers no such preset, so the
    // request goes out the way the page sends it.
    const [alert] = await page.dialogs.during(
        () => page.evaluate(() => sendEvent({ deletePreset: "no such preset" })));
    assert.deepEqual(alert, { type: "alert", message: "Unable to delete preset.", defaultValue: "" });
  });
});
