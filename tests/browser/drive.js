// drive.js - a headless Chromium under the control of the browser test.
//
// Usage: node drive.js CHROMIUM_PATH [CHROMIUM_ARGUMENT ...]
// Reads one JSON command per line on standard input and answers each with
// one JSON line on standard output, {"ok": true, ...} or {"ok": false,
// "error": "..."}; it ends, closing the browser, at the end of its input.
// Commands ("ms" bounds every wait, 30 s when not given):
//   {"op": "open", "url": U}               load U; answers title, heading (first h1)
//                                          and the page's state (below)
//   {"op": "reload"}                       load the page again; answers its state
//   {"op": "click", "button": T}           click the button labelled T; answers
//                                          the page's state
//   {"op": "state"}                        the page's state: once #reply (if the page
//                                          has one) has left the "waiting" state,
//                                          reply, state (its text and data-state),
//                                          the ids of the visible .help boxes, and
//                                          lines: data-line, data-state and the text
//                                          of each .line
//   {"op": "respond", "click": S, "part": P}  click the element S and answer the
//                                          response to the first request whose URL
//                                          holds P: status, body (null when the
//                                          browser keeps none) and the request's
//                                          headers
//   {"op": "attempt", "click": S, "part": P}  click the element S and answer
//                                          requests: every request whose URL holds
//                                          P that the page made then, once one has
//                                          ended (or ms passed): url, method, the
//                                          request's headers, and status, or
//                                          failure when no response came (blocked
//                                          by the browser, a preflight refused)
//   {"op": "fetch", "url": U, "form": F}   fetch U from the page's script, a POST of
//                                          the form fields F; answers status, body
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
// With QBWEB_HTTP_CREDENTIALS (user:password) set, the browser answers every
// Basic challenge with them, as it does with what a person typed into its
// password dialog, and keeps sending them to that server.
"use strict";

const readline = require("readline");
const { chromium } = require("playwright-core");

const executablePath = process.argv[2];
let network = null; // request id to what the DevTools protocol reported, once "network" started it
let attempts = null; // the requests that an "attempt" watches, while it runs
const isRoot = typeof process.getuid === "function" && process.getuid() === 0;

// The state of the page once its #reply, if it has one, is no longer waiting.
async function pageState(page, ms) {
    await page.waitForFunction(
        () => {
            const r = document.getElementById("reply");
            return !r || r.getAttribute("data-state") !== "waiting";
        },
        null,
        { timeout: ms });
    return page.evaluate(() => {
        const r = document.getElementById("reply");
        const help = [];
        for (const box of document.querySelectorAll(".help"))
            if (box.id && !box.hidden && box.offsetParent !== null)
                help.push(box.id);
        const lines = [];
        for (const line of document.querySelectorAll(".line"))
            lines.push({ line: line.getAttribute("data-line"), state: line.getAttribute("data-state"),
                         text: line.innerText });
        return { reply: r ? r.textContent : null, state: r ? r.getAttribute("data-state") : null,
                 help: help, lines: lines };
    });
}

async function run(page, command) {
    const ms = command.ms || 30000;
    switch (command.op) {
    case "open": {
        await page.goto(command.url, { waitUntil: "load", timeout: ms });
        const h1 = await page.$("h1");
        return Object.assign(await pageState(page, ms), {
            title: await page.title(), heading: h1 ? (await h1.innerText()).trim() : null });
    }
    case "reload":
        await page.reload({ waitUntil: "load", timeout: ms });
        return pageState(page, ms);
    case "click":
        await page.getByRole("button", { name: command.button, exact: true }).click({ timeout: ms });
        return pageState(page, ms);
    case "state":
        return pageState(page, ms);
    case "respond": {
        const [response] = await Promise.all([
            page.waitForResponse((r) => r.url().includes(command.part), { timeout: ms }),
            page.click(command.click, { timeout: ms }),
        ]);
        // The body of an opaque (no-cors) response is not kept: null.
        const body = await response.text().catch(() => null);
        return { status: response.status(), body: body,
                 headers: await response.request().allHeaders() };
    }
    case "attempt": {
        attempts = [];
        const deadline = Date.now() + ms;
        await page.click(command.click, { timeout: ms });
        const ended = () => attempts.some((a) => a.url.includes(command.part) && a.done);
        while (!ended() && Date.now() < deadline)
            await new Promise((done) => setTimeout(done, 50));
        await new Promise((done) => setTimeout(done, 200)); // a retry with credentials, if any
        const seen = attempts.filter((a) => a.url.includes(command.part));
        attempts = null;
        return { requests: seen.map((a) => ({ url: a.url, method: a.method, headers: a.headers,
                                               status: a.status, failure: a.failure })) };
    }
    case "fetch":
        return page.evaluate(async ({ url, form }) => {
            const r = await fetch(url, { method: "POST", body: new URLSearchParams(form) });
            return { status: r.status, body: await r.text() };
        }, { url: command.url, form: command.form });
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
        ].concat(process.argv.slice(3)),
        timeout: 60000,
    });
    const options = { viewport: { width: 900, height: 700 } };
    const credentials = process.env.QBWEB_HTTP_CREDENTIALS;
    if (credentials) {
        const colon = credentials.indexOf(":");
        options.httpCredentials = { username: credentials.slice(0, colon),
                                    password: credentials.slice(colon + 1) };
    }
    const page = await browser.newPage(options);
    page.on("requestfailed", (request) => {
        const failure = request.failure();
        process.stderr.write("request failed: " + request.url() + " " +
                             (failure ? failure.errorText : "") + "\n");
    });
    const attempted = (request) => attempts && attempts.find((a) => a.request === request);
    page.on("request", (request) => {
        if (attempts)
            attempts.push({ request: request, url: request.url(), method: request.method(),
                            headers: request.headers(), status: null, failure: null, done: false });
    });
    page.on("requestfinished", async (request) => {
        const a = attempted(request);
        if (!a)
            return;
        const response = await request.response().catch(() => null);
        a.status = response ? response.status() : null;
        a.headers = await request.allHeaders().catch(() => a.headers);
        a.done = true;
    });
    page.on("requestfailed", (request) => {
        const a = attempted(request);
        if (a) {
            a.failure = request.failure() ? request.failure().errorText : "failed";
            a.done = true;
        }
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
