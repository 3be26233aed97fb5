// The view's own controls: pause drops lines, clear empties the terminal, and a recording is
// saved as plain text under the suggested or the given name.

import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import {
  TEST_TIMEOUT_MS, logIn, terminalLines, waitForLineHandled, waitForTerminalLine, waitUntil,
  withFennock,
} from "./support.js";

test("lines that arrive while paused are dropped for good", { timeout: TEST_TIMEOUT_MS }, async () => {
  await withFennock({ logs: { app: ["app starts"] } }, async ({ fennock, browser }) => {
    const page = await logIn(browser, fennock);
    assert.equal(await page.getAttribute("#autoscroll", "title"), "Run/Pause");
    assert.equal(await page.isChecked("#autoscroll"), true);

    await page.click("#autoscroll");
    assert.equal(await page.isChecked("#autoscroll"), false);
    fennock.append("app", "while paused");
    await waitForLineHandled(page, "while paused");

    await page.click("#autoscroll");
    fennock.append("app", "running again");
    await waitForTerminalLine(page, "running again");
    assert.ok(!(await terminalLines(page)).includes("while paused"));
  });
});

test("clear empties the terminal and its scrollback", { timeout: TEST_TIMEOUT_MS }, async () => {
  const many = Array.from({ length: 10 }, (_, i) => `old line ${i}`);
  await withFennock({ logs: { app: many } }, async ({ fennock, browser }) => {
    const page = await logIn(browser, fennock);
    await waitForTerminalLine(page, "old line 9");
    assert.equal(await page.getAttribute("#eraser", "title"), "Clear Log");
    await page.click("#eraser");
    assert.deepEqual(await terminalLines(page), []);
    fennock.append("app", "fresh line");
    await waitForTerminalLine(page, "fresh line");
    assert.deepEqual(await terminalLines(page), ["fresh line"]);
  });
});

// Starts a recording, lets `lines` arrive, stops it and answers the file-name prompt.
async function record(page, fennock, lines, answer) {
  await page.click("#recordButton");
  fennock.append("web/access log", ...lines);
  await waitForLineHandled(page, lines.at(-1));
  page.dialogs.answer(answer);
  const downloaded = answer === null ? null : page.waitForEvent("download");
  const [prompt] = await page.dialogs.during(() => page.click("#recordButton"));
  if (downloaded === null) return { prompt };
  const download = await downloaded;
  return { prompt, name: download.suggestedFilename(),
           text: fs.readFileSync(await download.path(), "utf8") };
}

test("a recording is saved without escapes through the download fallback",
     { timeout: TEST_TIMEOUT_MS }, async () => {
  // Raw escape characters in the file reach the page as they are: with either decoding step on,
  // the backslash of the terminator ESC + backslash would be taken for an escape and dropped.
  const options = { name: "Root", logs: { "web/access log": ["first"] },
                    sourceSettings: { _unescape: false, _fixescape: false },
                    browser: { forceDownloadFallback: true } };
  await withFennock(options, async ({ fennock, browser }) => {
    const page = await logIn(browser, fennock);
    await page.selectOption("#logs", "web/access log");
    await page.clock.setFixedTime(new Date("2026-01-02T09:05:03Z"));
    const suggested = "web_access_log_2026-01-02_09-05-03.log";

    // The button flashes and its tooltip counts what is recorded so far.
    assert.equal(await page.getAttribute("#recordButton", "title"), "Start Recording");
    await page.click("#recordButton");
    assert.equal(await page.getAttribute("#recordButton", "title"), "Stop Recording and Save");
    fennock.append("web/access log", "hello world");  // 11 characters
    await waitForLineHandled(page, "hello world");
    // The tooltip is brought up to date when the pointer comes onto the button.
    await page.hover("#logs");
    await page.hover("#recordButton");
    assert.equal(await page.getAttribute("#recordButton", "title"),
                 "Recording: 1 line, 12 bytes\nClick to stop and save");
    const lines = [
      "\u001b[1;31mERROR\u001b[0m disk full",
      "\u001b]0;window title\u0007after a title",
      "\u001b]8;;https://example.com/\u001b\\link\u001b]8;;\u001b\\ text",
      "caf\u00e9 \u2713",
    ];
    fennock.append("web/access log", ...lines);
    await waitForLineHandled(page, lines.at(-1));
    await page.hover("#logs");
    await page.hover("#recordButton");
    // 12 + 16 + 14 + 10 + 10 bytes, each line with its line break.
    assert.equal(await page.getAttribute("#recordButton", "title"),
                 "Recording: 5 lines, 62 bytes\nClick to stop and save");

    page.dialogs.answer("   ");
    const downloaded = page.waitForEvent("download");
    const [prompt] = await page.dialogs.during(() => page.click("#recordButton"));
    assert.deepEqual(prompt, { type: "prompt", message: "Save recording as (.log or .txt):",
                               defaultValue: suggested });
    const download = await downloaded;
    assert.equal(download.suggestedFilename(), suggested);
    assert.equal(fs.readFileSync(await download.path(), "utf8"),
                 "hello world\nERROR disk full\nafter a title\nlink text\ncaf\u00e9 \u2713\n");
    assert.equal(await page.getAttribute("#recordButton", "title"), "Start Recording");

    // The answer names the file; .log is added unless it ends in .log or .txt already.
    const cases = [
      { answer: "trace", name: "trace.log" },
      { answer: " trace.TXT ", name: "trace.TXT" },
      { answer: "notes.Log", name: "notes.Log" },
    ];
    for (const [i, { answer, name }] of cases.entries()) {
      const saved = await record(page, fennock, [`case ${i}`], answer);
      assert.equal(saved.name, name, `answer ${JSON.stringify(answer)}`);
      assert.equal(saved.text, `case ${i}\n`);
    }

    // Cancelling the prompt drops the recording; the next one starts empty.
    await record(page, fennock, ["dropped"], null);
    const saved = await record(page, fennock, ["kept"], "");
    assert.equal(saved.text, "kept\n");
    assert.equal(saved.name, suggested);
  });
});

test("the record tooltip gives the size in bytes below 1024, then in KB",
     { timeout: TEST_TIMEOUT_MS }, async () => {
  await withFennock({ logs: { "web/access log": ["first"] } }, async ({ fennock, browser }) => {
    const page = await logIn(browser, fennock);
    const tooltip = async () => {
      await page.hover("#logs");
      await page.hover("#recordButton");
      return page.getAttribute("#recordButton", "title");
    };
    await page.click("#recordButton");
    const cases = [
      { line: "x".repeat(1022), title: "Recording: 1 line, 1023 bytes" },
      { line: "y".repeat(1024), title: "Recording: 2 lines, 2.0 KB" },
      { line: "z".repeat(511), title: "Recording: 3 lines, 2.5 KB" },
    ];
    for (const { line, title } of cases) {
      fennock.append("web/access log", line);
      await waitForLineHandled(page, line);
      assert.equal(await tooltip(), title + "\nClick to stop and save");
    }
  });
});
