// drive.js - a headless Chromium under the control of the browser test.
//
// Usage: node drive.js CHROMIUM_PATH
// Reads one JSON command per line on standard input and answers each with
// one JSON line on standard output, {"ok": true, ...} or {"ok": false,
// "error": "..."}; it ends, closing the browser, at the end of its input.
// Commands:
//   {"op": "open", "url": U}               load U; answers title, heading (first h1)
//   {"op": "click", "button": T, "ms": N}  click the button labelled T and wait
//                                          up to N ms for #reply to leave the
//                                          "waiting" state; answers reply, state,
//                                          and the ids of the visible .help boxes
//   {"op": "text", "selector": S}          answers the innerText of S
//   {"op": "shot", "path": P}              a full-page screenshot into P
//   {"op": "eval", "js": E}                answers value, the page's value of
//                                          the expression E
//   {"op": "reload"}                       reloads the page, as the reload
//                                          button does, and waits for "load"
//   {"op": "network"}                      answers responses, the browser's own
//                                          network log (DevTools protocol) since
//                                          the last "network": url, status,
//                                          mimeType, headers, fromDiskCache and
//                                          wireStatus, the status the server
//                                          sent; the first one starts the log
// Every failed request the page makes is reported on standard error.
"use strict";

const readline = require("readline");
const { chromium } = require("playwright-core");

const executablePath = process.argv[2];
let network = null; // request id to what the DevTools protocol reported, once "network" started it
const isRoot = typeof process.getuid === "function" && process.getuid() === 0;

async function run(page, command) {
    switch (command.op) {
    case "open": {
        await page.goto(command.url, { waitUntil: "load", timeout: command.ms || 30000 });
        const h1 = await page.$("h1");
        return { title: await page.title(), heading: h1 ? (await h1.innerText()).trim() : null };
    }
    case "click": {
        const ms = command.ms || 30000;
        await page.getByRole("button", { name: command.button, exact: true }).click({ timeout: ms });
        await page.waitForFunction(
            () => {
                const r = document.getElementById("reply");
                return r && r.getAttribute("data-state") !== "waiting";
            },
            null,
            { timeout: ms });
        return page.evaluate(() => {
            const r = document.getElementById("reply");
            const help = [];
            for (const box of document.querySelectorAll(".help"))
                if (box.id && !box.hidden && box.offsetParent !== null)
                    help.push(box.id);
            return { reply: r.textContent, state: r.getAttribute("data-state"), help: help };
        });
    }
    case "text":
        return { text: await page.locator(command.selector).innerText({ timeout: 10000 }) };
    case "shot":
        await page.screenshot({ path: command.path, fullPage: true });
        return { path: command.path };
    case "eval":
        return { value: await page.evaluate(command.js) };
    case "reload":
        await page.reload({ waitUntil: "load", timeout: command.ms || 30000 });
        return {};
    case "network": {
        if (network === null) {
            network = new Map();
            const session = await page.context().newCDPSession(page);
            const entry = (id) => {
                if (!network.has(id))
                    network.set(id, {});
                return network.get(id);
            };
            session.on("Network.responseReceived", (event) => Object.assign(entry(event.requestId), {
                url: event.response.url,
                status: event.response.status,
                mimeType: event.response.mimeType,
                headers: event.response.headers,
                fromDiskCache: !!event.response.fromDiskCache,
            }));
            // What came over the wire: a revalidated response is reported
            // above as the cached 200 it renewed, and here as the 304.
            session.on("Network.responseReceivedExtraInfo", (event) => {
                entry(event.requestId).wireStatus = event.statusCode;
            });
            await session.send("Network.enable");
        }
        const responses = Array.from(network.values()).filter((r) => r.url !== undefined);
        network = new Map();
        return { responses: responses };
    }
    default:
        throw new Error("unknown op " + JSON.stringify(command.op));
    }
}

async function main() {
    const browser = await chromium.launch({
        executablePath: executablePath,
        headless: true,
        // Chromium refuses to start as root with its sandbox on; everyone
        // else keeps it.
        chromiumSandbox: !isRoot,
        args: [
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
        ],
        timeout: 60000,
    });
    const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
    page.on("requestfailed", (request) => {
        const failure = request.failure();
        process.stderr.write("request failed: " + request.url() + " " +
                             (failure ? failure.errorText : "") + "\n");
    });
    page.on("console", (message) => process.stderr.write("console: " + message.text() + "\n"));

    const lines = readline.createInterface({ input: process.stdin, terminal: false });
    for await (const line of lines) {
        if (line.trim() === "")
            continue;
        let answer;
        try {
            answer = Object.assign({ ok: true }, await run(page, JSON.parse(line)));
        } catch (error) {
            answer = { ok: false, error: String(error && error.message ? error.message : error) };
        }
        process.stdout.write(JSON.stringify(answer) + "\n");
    }
    await browser.close();
}

main().catch((error) => {
    process.stderr.write("drive.js: " + (error && error.stack ? error.stack : error) + "\n");
    process.exit(1);
});
