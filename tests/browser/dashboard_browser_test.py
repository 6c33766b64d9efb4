#!/usr/bin/env python3
"""The dashboard page in headless Chromium, in one browser session.

Starts `kestrelfin serve` on a loopback port with a fresh store, a local HTTPS
stub that plays the CDN host (serving the vendored script files, with a
certificate made for this run), and chromedriver; then drives the page over
the WebDriver HTTP/JSON protocol with the standard library only. Chromium
maps the CDN host to the stub and every other name to nothing, so no request
leaves the machine.

Checks: the page runs with no policy violation or script error; the audit
form posts and shows its result, and the Live tab the event; a trace id of
markup shows literally and its rows open it; deleting the trace
"x/../../kb/K" leaves the knowledge-base entry K; deleting the open entry
closes it; "light" under "kf-theme" gives the light theme; 35 events list
30; without dashboard/dist "/app" is 404 while "/" works. A screenshot of
each tab goes to --out.

Exit status: 0 passed, 1 failed, 77 skipped (no chromium, chromedriver or
openssl here).

Usage: dashboard_browser_test.py --binary PATH --vendor DIR --out DIR
"""

import argparse
import base64
import http.server
import json
import os
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
CDN_HOST = "cdn.jsdelivr.net"
CDN_FILES = {
    "/npm/@alpinejs/csp@3.14.1/dist/cdn.min.js": "alpinejs-csp-3.14.1.min.js",
    "/npm/chart.js@4.4.6/dist/chart.umd.js": "chart.js-4.4.6.umd.js",
}
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
# Every request of this test goes to loopback: no proxy from the environment.
LOCAL = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class CheckFailed(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_cdn_stub(vendor_dir, work_dir):
    """An HTTPS server on a loopback port that serves the vendored files
    under their CDN paths with Access-Control-Allow-Origin, as the CDN does
    (scripts with integrity load in CORS mode)."""
    cert = os.path.join(work_dir, "cdn.pem")
    key = os.path.join(work_dir, "cdn.key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=" + CDN_HOST, "-addext", "subjectAltName=DNS:" + CDN_HOST,
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            name = CDN_FILES.get(self.path)
            if name is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(os.path.join(vendor_dir, name), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "text/javascript; charset=utf-8")
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def http_call(method, url, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with LOCAL.open(req, timeout=30) as res:
            return res.status, res.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def wait_until(predicate, what, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise CheckFailed("timed out waiting for " + what)
        time.sleep(0.1)


class WebDriver:
    """The few WebDriver commands the checks use, over chromedriver's HTTP."""

    def __init__(self, port, chrome_args):
        self.base = "http://127.0.0.1:%d" % port
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"args": chrome_args},
            "goog:loggingPrefs": {"browser": "ALL"},
        }}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        data = json.dumps({} if body is None else body).encode() if method == "POST" else None
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        try:
            with LOCAL.open(req, timeout=60) as res:
                return json.loads(res.read().decode())["value"]
        except urllib.error.HTTPError as e:
            raise CheckFailed("WebDriver %s %s: %s" % (method, path, e.read().decode()[:500]))

    def s(self, method, path, body=None):
        return self.call(method, "/session/" + self.session + path, body)

    def open(self, url):
        self.s("POST", "/url", {"url": url})

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def click(self, element):
        self.s("POST", "/element/" + element[ELEMENT_KEY] + "/click")

    def find(self, css):
        return self.s("POST", "/element", {"using": "css selector", "value": css})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))

    def browser_log(self):
        return self.s("POST", "/se/log", {"type": "browser"})

    def quit(self):
        try:
            self.s("DELETE", "")
        except Exception:
            pass


def visible(driver, css):
    return driver.js("var e = document.querySelector(arguments[0]);"
                     "return !!e && e.offsetParent !== null;", css)


def text_of(driver, css):
    return driver.js("var e = document.querySelector(arguments[0]);"
                     "return e ? e.textContent : null;", css)


def row_with(driver, row_css, cell_css, text):
    """The row among `row_css` whose `cell_css` cell reads exactly `text`."""
    return driver.js(
        "var rows = document.querySelectorAll(arguments[0]);"
        "for (var i = 0; i < rows.length; i++) {"
        "  var c = rows[i].querySelector(arguments[1]);"
        "  if (c && c.textContent === arguments[2] && rows[i].offsetParent !== null) return rows[i];"
        "}"
        "return null;", row_css, cell_css, text)


def record_confirms(driver):
    # Dialogs are answered yes, and their questions kept for the checks.
    driver.js("window.__confirms = []; window.confirm = function (m) {"
              " window.__confirms.push(m); return true; };")


def select_tab(driver, tab):
    driver.click(driver.find("nav button[data-tab='%s']" % tab))
    wait_until(lambda: visible(driver, "#tab-" + tab), "the %s tab" % tab)


def native_trace(trace_id, agent, steps=2):
    out = [{"id": 1, "type": "reasoning", "content": "Plan the refund lookup for the order",
            "tokens": 30}]
    for i in range(2, steps + 1):
        out.append({"id": i, "type": "tool_call", "content": "lookup order %d" % i, "tokens": 20,
                    "tool_name": "lookup", "tool_success": True})
    return {"trace_id": trace_id, "agent_name": agent, "framework": "native", "steps": out}


def check_log(driver, stage):
    problems = []
    for entry in driver.browser_log():
        message = entry.get("message", "")
        if entry.get("level") == "SEVERE" or "Content Security Policy" in message \
                or "Alpine" in message:
            problems.append(message)
    if problems:
        raise CheckFailed("browser console after %s:\n  %s" % (stage, "\n  ".join(problems)))


def run_checks(driver, base, db_path, out_dir):
    def shot(name):
        driver.screenshot(os.path.join(out_dir, "dashboard-%s.png" % name))

    # Rows before the page loads: a markup id, the id that tries to climb
    # into the knowledge base, and the entry K it aims at.
    for trace_id, agent in (("<b>x</b>", "<i>agent</i>"), ("x/../../kb/K", "climber")):
        status, body = http_call("POST", base + "/api/audit", {"trace": native_trace(trace_id, agent)})
        if status != 200:
            raise CheckFailed("seeding %s: %d %s" % (trace_id, status, body))
    entry = {"kb_id": "K", "source_trace_id": "src-1", "agent_name": "kb-agent",
             "task_hint": "Refund the order", "tas_score": 91.0, "grade": "EXCELLENT",
             "total_steps": 4, "optimal_steps": 2, "total_tokens": 400, "optimal_tokens": 150,
             "path": [{"step_id": 1, "step_type": "reasoning", "content_summary": "plan",
                       "tool_name": None, "tokens_actual": 100, "tokens_optimal": 50}],
             "captured_at": "2024-05-01T10:00:00+00:00"}
    with sqlite3.connect(db_path) as db:
        db.execute("INSERT INTO kb_entries (id, data) VALUES (?, ?)",
                   ("K", json.dumps(entry, separators=(",", ":"))))

    # The page runs: Alpine has rendered the header and the aggregates.
    driver.open(base + "/")
    wait_until(lambda: text_of(driver, "#theme-toggle") == "☀ Light", "Alpine to start")
    wait_until(lambda: text_of(driver, "#stat-traces") == "2", "the dashboard aggregates")
    if driver.js("return document.documentElement.getAttribute('data-theme');") != "dark":
        raise CheckFailed("the default theme is not dark")
    wait_until(lambda: driver.js("return !!window.Chart;"), "Chart.js")
    check_log(driver, "loading the page")
    shot("dashboard")

    # The markup id is text in the Recent Traces markup, and its row opens it.
    recent = wait_until(lambda: row_with(driver, "#recent-traces tr", ".trace-id", "<b>x</b>"),
                        "the markup id in Recent Traces")
    if driver.js("return arguments[0].querySelector('b');", recent) is not None:
        raise CheckFailed("the markup id became markup in Recent Traces")
    driver.click(recent)
    wait_until(lambda: visible(driver, "#tab-detail") and text_of(driver, "#detail-id") == "<b>x</b>",
               "the detail of <b>x</b> from Recent Traces")
    shot("detail")
    driver.click(driver.find("#detail-back"))

    select_tab(driver, "traces")
    shot("traces")
    row = wait_until(lambda: row_with(driver, "tr.trace-row", ".trace-id", "<b>x</b>"),
                     "the markup id in All Traces")
    driver.click(row)
    wait_until(lambda: text_of(driver, "#detail-id") == "<b>x</b>", "the detail of <b>x</b>")
    driver.click(driver.find("#detail-back"))
    wait_until(lambda: visible(driver, "#tab-traces"), "the traces tab again")

    # Deleting "x/../../kb/K" deletes that trace and not entry K.
    record_confirms(driver)
    climber = wait_until(lambda: row_with(driver, "tr.trace-row", ".trace-id", "x/../../kb/K"),
                         "the climbing id's row")
    driver.click(driver.js("return arguments[0].querySelector('.delete-trace');", climber))
    wait_until(lambda: row_with(driver, "tr.trace-row", ".trace-id", "x/../../kb/K") is None,
               "the climbing id's row to go")
    if driver.js("return window.__confirms;") != ["Delete trace x/../../kb/K?"]:
        raise CheckFailed("confirmation asked: %r" % driver.js("return window.__confirms;"))
    if http_call("GET", base + "/api/kb/K")[0] != 200:
        raise CheckFailed("deleting trace x/../../kb/K removed entry K")
    if http_call("GET", base + "/api/traces/x%2F..%2F..%2Fkb%2FK")[0] != 404:
        raise CheckFailed("trace x/../../kb/K is still stored")

    # Deleting the open knowledge-base entry closes its detail.
    select_tab(driver, "kb")
    kb_row = wait_until(lambda: row_with(driver, "tr.kb-row", ".kb-source", "src-1"), "entry K")
    driver.click(kb_row)
    wait_until(lambda: visible(driver, "#kb-detail"), "entry K's detail")
    shot("kb")
    record_confirms(driver)
    driver.click(driver.js("return arguments[0].querySelector('.delete-kb');", kb_row))
    wait_until(lambda: not visible(driver, "#kb-detail") and
               row_with(driver, "tr.kb-row", ".kb-source", "src-1") is None,
               "entry K's detail to close")
    if driver.js("return window.__confirms;") != ["Remove KB entry K?"]:
        raise CheckFailed("confirmation asked: %r" % driver.js("return window.__confirms;"))

    # The audit form posts and shows the result; the Live tab the event.
    select_tab(driver, "audit")
    driver.js("var t = document.querySelector('#audit-input'); t.value = arguments[0];"
              "t.dispatchEvent(new Event('input'));",
              json.dumps(native_trace("form-1", "form-agent", 3)))
    wait_until(lambda: driver.js("return !document.querySelector('#audit-submit').disabled;"),
               "the audit button")
    driver.click(driver.find("#audit-submit"))
    wait_until(lambda: visible(driver, "#audit-result") and
               text_of(driver, "#audit-agent") == "form-agent", "the audit result")
    if not (text_of(driver, "#audit-tas") or "").endswith(" / 100"):
        raise CheckFailed("audit TAS reads %r" % text_of(driver, "#audit-tas"))
    shot("audit")
    select_tab(driver, "live")
    wait_until(lambda: driver.js(
        "var e = document.querySelector('.live-event');"
        "return !!e && e.textContent.indexOf('form-agent') >= 0;"), "the audit's live event")
    if not visible(driver, "#live-marker"):
        raise CheckFailed("the LIVE marker is not shown")

    # 35 more events: the list keeps the 30 newest.
    for i in range(35):
        status, _ = http_call("POST", base + "/api/audit",
                              {"trace": native_trace("burst-%d" % i, "burst-%d" % i), "hermetic": True})
        if status != 200:
            raise CheckFailed("burst audit %d answered %d" % (i, status))
    wait_until(lambda: driver.js(
        "var e = document.querySelector('.live-event');"
        "return !!e && e.textContent.indexOf('burst-34') >= 0;"), "the newest live event")
    count = driver.js("return document.querySelectorAll('#live-events .live-event').length;")
    if count != 30:
        raise CheckFailed("the live list holds %d events" % count)
    shot("live")

    select_tab(driver, "compare")
    driver.js("function set(id, v) { var e = document.getElementById(id); e.value = v;"
              " e.dispatchEvent(new Event('input')); }"
              "set('compare-a', '<b>x</b>'); set('compare-b', 'form-1');")
    driver.click(driver.find("#compare-submit"))
    wait_until(lambda: (driver.js("var h = document.querySelector('#tab-compare h2[class]');"
                                  "return h ? h.textContent : '';") or "") != "", "the comparison")
    shot("compare")
    check_log(driver, "using every tab")

    # The stored theme: "light" gives light, anything else dark.
    driver.js("localStorage.setItem('kf-theme', 'light');")
    driver.open(base + "/")
    wait_until(lambda: text_of(driver, "#theme-toggle") == "🌙 Dark", "the light theme's button")
    if driver.js("return document.documentElement.getAttribute('data-theme');") != "light":
        raise CheckFailed("a stored 'light' did not give the light theme")
    shot("light")
    driver.click(driver.find("#theme-toggle"))
    if driver.js("return localStorage.getItem('kf-theme');") != "dark":
        raise CheckFailed("the theme button did not store 'dark'")
    driver.js("localStorage.setItem('kf-theme', 'blue');")
    driver.open(base + "/")
    wait_until(lambda: text_of(driver, "#theme-toggle") == "☀ Light", "the dark theme's button")
    check_log(driver, "switching themes")

    # No dashboard/dist in the server's working directory.
    for path in ("/app", "/app/", "/app/index.html"):
        if http_call("GET", base + path)[0] != 404:
            raise CheckFailed(path + " is not 404 without dashboard/dist")
    if http_call("GET", base + "/")[0] != 200:
        raise CheckFailed("/ stopped working")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--vendor", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    chromedriver = shutil.which("chromedriver")
    missing = [name for name, path in (("chromium", shutil.which("chromium")),
                                       ("chromedriver", chromedriver),
                                       ("openssl", shutil.which("openssl"))) if path is None]
    if missing:
        print("SKIPPED: the dashboard browser tests need %s (scripts/install-deps.sh installs "
              "them)" % ", ".join(missing))
        return SKIP

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kf-browser-")
    processes = []
    stub = None
    driver = None
    try:
        stub = start_cdn_stub(args.vendor, work)
        stub_port = stub.server_address[1]
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRELFIN_")}
        db_path = os.path.join(work, "store.db")
        server_log = open(os.path.join(work, "serve.log"), "w")
        processes.append(subprocess.Popen(
            [args.binary, "serve", "--port", str(port), "--db", db_path], cwd=work, env=env,
            stdout=server_log, stderr=subprocess.STDOUT))
        base = "http://127.0.0.1:%d" % port
        wait_until(lambda: _answers(base + "/healthz"), "the server", timeout=20)

        driver_port = free_port()
        processes.append(subprocess.Popen(
            [chromedriver, "--port=%d" % driver_port], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))
        wait_until(lambda: _answers("http://127.0.0.1:%d/status" % driver_port), "chromedriver",
                   timeout=20)
        chrome_args = [
            "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
            "--user-data-dir=" + os.path.join(work, "profile"), "--window-size=1280,900",
            "--ignore-certificate-errors",
            # The CDN host goes to the stub, every other name nowhere.
            "--host-resolver-rules=MAP %s:443 127.0.0.1:%d, MAP * ~NOTFOUND, "
            "EXCLUDE localhost, EXCLUDE 127.0.0.1" % (CDN_HOST, stub_port),
        ]
        driver = WebDriver(driver_port, chrome_args)
        run_checks(driver, base, db_path, args.out)
        print("PASSED: dashboard page checks; screenshots in " + args.out)
        return 0
    except CheckFailed as e:
        print("FAILED: %s" % e)
        log = os.path.join(work, "serve.log")
        if os.path.exists(log):
            print("server output:\n" + open(log).read()[-2000:])
        return 1
    finally:
        if driver is not None:
            driver.quit()
        for p in reversed(processes):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        if stub is not None:
            stub.shutdown()
        shutil.rmtree(work, ignore_errors=True)


def _answers(url):
    try:
        with LOCAL.open(url, timeout=2) as res:
            return res.status == 200
    except Exception:
        return False


if __name__ == "__main__":
    sys.exit(main())
