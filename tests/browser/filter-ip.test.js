// Filter by my address: the two address-echo services (intercepted, never reached) narrow the
// filter to this browser's addresses.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
  TEST_TIMEOUT_MS, logIn, receivedLines, sentMessages, syncWithServer, waitForTerminalLine,
  waitUntil, withFennock,
} from "./support.js";

const IPV4 = "203.0.113.7";
const IPV6 = "2001:db8::7";

test("the filter-by-address button narrows the filter to the addresses the services give",
     { timeout: TEST_TIMEOUT_MS }, async () => {
  await withFennock({ logs: { app: ["app starts"] } }, async ({ fennock, browser }) => {
    const page = await logIn(browser, fennock);
    const [ipv4Url, ipv6Url] = await page.evaluate(() => [IPV4_ECHO_URL, IPV6_ECHO_URL]);
    assert.match(ipv4Url, /^https:\/\//);
    assert.match(ipv6Url, /^https:\/\//);
    assert.notEqual(ipv4Url, ipv6Url);

    // How each service answers: with its address, with a network failure, or not at all (the
    // page gives up after 2 s).
    const behaviour = { [ipv4Url]: "answer", [ipv6Url]: "answer" };
    const answers = { [ipv4Url]: IPV4, [ipv6Url]: IPV6 };
    const requests = [];
    for (const url of [ipv4Url, ipv6Url]) {
      await browser.context.route(url, async (route) => {
        requests.push(`${route.request().method()} ${url}`);
        if (behaviour[url] === "fail") return route.abort("connectionrefused");
        if (behaviour[url] === "hang") return;
        return route.fulfill({ status: 200, contentType: "text/plain", body: answers[url],
                               headers: { "Access-Control-Allow-Origin": "*" } });
      });
    }

    const setFilter = async (text) => {
      await page.fill("#filterInput", text);
      await page.press("#filterInput", "Enter");
    };
    const pressAndWait = async (expected) => {
      await page.click("#filterIp");
      await waitUntil(async () => (await sentMessages(page)).at(-1), {
        timeout: 30000, message: `the filter ${expected}`,
        accept: (message) => message && message.filter === expected });
      assert.equal(await page.inputValue("#filterInput"), expected);
    };

    await pressAndWait(`(${IPV4} || ${IPV6})`);
    assert.deepEqual(requests, [`GET ${ipv4Url}`, `GET ${ipv6Url}`]);
    // The new filter is in force on the server.
    await syncWithServer(page);
    fennock.append("app", "198.51.100.1 GET /", `${IPV4} GET /`);
    await waitForTerminalLine(page, `${IPV4} GET /`);
    assert.ok(!(await receivedLines(page)).includes("198.51.100.1 GET /"));

    const cases = [
      { old: "GET", ipv6: "answer", expected: `(GET) && (${IPV4} || ${IPV6})` },
      { old: "", ipv6: "fail", expected: IPV4 },
      { old: "GET", ipv6: "hang", expected: `(GET) && ${IPV4}` },
    ];
    for (const { old, ipv6, expected } of cases) {
      await setFilter(old);
      behaviour[ipv6Url] = ipv6;
      await pressAndWait(expected);
    }

    // Without the IPv4 address nothing changes: the next press still builds on the old filter.
    await setFilter("GET");
    behaviour[ipv4Url] = "fail";
    const before = requests.length;
    await page.click("#filterIp");
    await waitUntil(() => requests.length > before, { message: "the IPv4 request" });
    behaviour[ipv4Url] = "answer";
    behaviour[ipv6Url] = "answer";
    await pressAndWait(`(GET) && (${IPV4} || ${IPV6})`);
    assert.deepEqual(requests.slice(before), [`GET ${ipv4Url}`, `GET ${ipv4Url}`, `GET ${ipv6Url}`],
                     "no IPv6 request after a failed IPv4 one");
  });
});
