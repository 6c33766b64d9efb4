#!/usr/bin/env python3
"""The dashboard page in headless Chromium, in one browser session.

Starts `kestrelfin serve` on loopback ports with fresh stores and
chromedriver, and drives the page over the WebDriver HTTP/JSON protocol with
the standard library only. Chromium resolves every name but 127.0.0.1 to
nothing, and its network log must name no address but the servers': the
page needs nothing from elsewhere.

Checks, on a store of 40 traces: one tab shows at a time and the figures
appear; the policy lets everything run with no violation or script error;
the scripts come from the server with their integrity; "Total Tokens" of a
trace without a recorded total is the sum of its steps; a knowledge-base
entry whose optimal tokens exceed its total shows no percentage, and its
detail opens in view; the trend's labels are times of day when all points
fall on one day; a trace id of markup shows literally and its rows open it;
deleting the trace "x/../../kb/K" leaves the knowledge-base entry K;
deleting the open entry closes it; the audit form posts and shows its
result, and the Live tab the event; 35 events list 30; "light" under
"kf-theme" gives the light theme; without dashboard/dist "/app" is 404 while
"/" works; a store that fails shows its 500 in the failure line. With an API
token set and none given, a failure line names the 401 and "No traces stored
yet." never shows. On a store of 2,000 traces: the first figures appear
within 1.5 s, the Traces tab within 1.5 s, and a new audit's row and count
within 1 s of its post, without the page fetching the trace list again;
with the server gone the LIVE marker goes out and a refresh says the server
did not answer. A screenshot of each tab goes to --out.

Exit status: 0 passed, 1 failed, 77 skipped (no chromium or chromedriver here).

Usage: dashboard_browser_test.py --binary PATH --out DIR
"""

import argparse
import base64
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

SKIP = 77
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
# Every request of this test goes to loopback: no proxy from the environment.
LOCAL = urllib.request.build_opener(urllib.request.ProxyHandler({}))
VENDOR_SCRIPTS = ("/vendor/alpinejs-csp-3.14.1.min.js", "/vendor/chart.js-4.4.6.umd.js")
# The targets at 2,000 traces, in milliseconds measured in the page.
FIRST_DATA_MS = 1500
TRACES_TAB_MS = 1500
LIVE_EVENT_MS = 1000


class CheckFailed(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_call(method, url, body=None, raw=None, content_type="application/json"):
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    req = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", content_type)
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
        time.sleep(0.05)


class WebDriver:
    """The few WebDriver commands the checks use, over chromedriver's HTTP."""

    def __init__(self, port, chrome_args):
        self.base = "http://127.0.0.1:%d" % port
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"args": chrome_args},
            "goog:loggingPrefs": {"browser": "ALL", "performance": "ALL"},
        }}}
        self.session = self.call("POST", "/session", caps)["sessionId"]
        self.requests = []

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

    def cdp(self, cmd, params):
        return self.s("POST", "/goog/cdp/execute", {"cmd": cmd, "params": params})

    def click(self, element):
        # On a loaded machine Chromium has now and then refused a click as
        # "not interactable" on an element shown: a few tries, told of.
        for attempt in range(5):
            try:
                self.s("POST", "/element/" + element[ELEMENT_KEY] + "/click")
                return
            except CheckFailed as e:
                what = self.js("var e = arguments[0]; return e.outerHTML.slice(0, 160) +"
                               " ' shown: ' + (e.offsetParent !== null) +"
                               " ' in page: ' + document.contains(e);", element)
                if "not interactable" not in str(e) or attempt == 4:
                    raise CheckFailed("%s\n  clicking %s" % (str(e)[:300], what))
                print("note: click refused, tried again: %s" % what)
                time.sleep(0.2)

    def find(self, css):
        return self.s("POST", "/element", {"using": "css selector", "value": css})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))

    def browser_log(self):
        return self.s("POST", "/se/log", {"type": "browser"})

    def network_requests(self):
        """The URLs the browser asked for since the last call, kept in
        self.requests too."""
        urls = []
        for entry in self.s("POST", "/se/log", {"type": "performance"}):
            message = json.loads(entry.get("message", "{}")).get("message", {})
            if message.get("method") == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
            elif message.get("method") == "Network.webSocketCreated":
                urls.append(message["params"]["url"])
        self.requests.extend(urls)
        return urls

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
    """The shown row among `row_css` whose `cell_css` cell reads exactly `text`."""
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


def shown_sections(driver):
    return driver.js("return Array.prototype.filter.call(document.querySelectorAll('main > section'),"
                     " function (s) { return s.offsetParent !== null; })"
                     ".map(function (s) { return s.id; });")


def native_trace(trace_id, agent, steps=2):
    out = [{"id": 1, "type": "reasoning", "content": "Plan the refund lookup for the order",
            "tokens": 30}]
    for i in range(2, steps + 1):
        out.append({"id": i, "type": "tool_call", "content": "lookup order %d" % i, "tokens": 20,
                    "tool_name": "lookup", "tool_success": True})
    return {"trace_id": trace_id, "agent_name": agent, "framework": "native", "steps": out}


def audit(base, trace, hermetic=False):
    body = {"trace": trace}
    if hermetic:
        body["hermetic"] = True
    status, reply = http_call("POST", base + "/api/audit", body)
    if status != 200:
        raise CheckFailed("auditing %s: %d %s" % (trace["trace_id"], status, reply[:300]))
    return json.loads(reply)


def otlp_batch(first, count, services=1):
    """An OTLP/HTTP JSON export of `count` traces of two chat spans each,
    the traces spread over `services` service names."""
    by_service = {}
    for i in range(first, first + count):
        spans = by_service.setdefault(i % services, [])
        for s in range(2):
            start = 1734250000000000000 + i * 1000000 + s * 1000
            spans.append({
                "traceId": "%032x" % (0x5eed0000 + i), "spanId": "%016x" % (i * 4 + s + 1),
                "name": "chat gpt-4o", "startTimeUnixNano": str(start),
                "endTimeUnixNano": str(start + 500),
                "attributes": [
                    {"key": "gen_ai.operation.name", "value": {"stringValue": "chat"}},
                    {"key": "gen_ai.usage.input_tokens", "value": {"intValue": "100"}},
                    {"key": "gen_ai.usage.output_tokens", "value": {"intValue": "20"}}]})
    return {"resourceSpans": [
        {"resource": {"attributes": [{"key": "service.name",
                                      "value": {"stringValue": "service-%d" % k}}]},
         "scopeSpans": [{"scope": {"name": "browser-test"}, "spans": spans}]}
        for k, spans in sorted(by_service.items())]}


def seed_otlp(base, count, services=1, batch=500):
    for first in range(0, count, batch):
        status, reply = http_call("POST", base + "/v1/traces",
                                  otlp_batch(first, min(batch, count - first), services))
        if status != 200:
            raise CheckFailed("OTLP seeding answered %d %s" % (status, reply[:300]))


def kb_entry(kb_id, source, captured_at, total_tokens, optimal_tokens):
    return {"kb_id": kb_id, "source_trace_id": source, "agent_name": "kb-agent",
            "task_hint": "Refund the order", "tas_score": 91.0, "grade": "EXCELLENT",
            "total_steps": 4, "optimal_steps": 2, "total_tokens": total_tokens,
            "optimal_tokens": optimal_tokens,
            "path": [{"step_id": 1, "step_type": "reasoning", "content_summary": "plan",
                      "tool_name": None, "tokens_actual": 100, "tokens_optimal": 50}],
            "captured_at": captured_at}


def check_log(driver, stage, base):
    """No error, policy violation or Alpine warning in the console, but for
    what pages of other servers (the failures checked) wrote."""
    problems = []
    for entry in driver.browser_log():
        message = entry.get("message", "")
        if message.startswith("http://") and not message.startswith(base + "/"):
            continue
        if entry.get("level") == "SEVERE" or "Content Security Policy" in message \
                or "Alpine" in message:
            problems.append(message)
    if problems:
        raise CheckFailed("browser console after %s:\n  %s" % (stage, "\n  ".join(problems)))


def failure_line(driver):
    return text_of(driver, "#load-error") if visible(driver, "#load-error") else ""


class Servers:
    """`kestrelfin serve` processes on loopback ports, each with its own
    store, stopped at the end."""

    def __init__(self, binary, work):
        self.binary = binary
        self.work = work
        self.processes = []
        self.logs = []

    def start(self, name, env_extra=None):
        port = free_port()
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRELFIN_")}
        env.update(env_extra or {})
        db_path = os.path.join(folder, "store.db")
        log_path = os.path.join(folder, "serve.log")
        log = open(log_path, "w")
        process = subprocess.Popen(
            [self.binary, "serve", "--port", str(port), "--db", db_path], cwd=folder, env=env,
            stdout=log, stderr=subprocess.STDOUT)
        self.processes.append(process)
        self.logs.append(log_path)
        base = "http://127.0.0.1:%d" % port
        wait_until(lambda: _answers(base + "/healthz"), "the %s server" % name, timeout=20)
        return process, base, db_path

    def stop(self, process):
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def stop_all(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                self.stop(p)

    def tail(self):
        out = []
        for path in self.logs:
            with open(path) as f:
                out.append("%s:\n%s" % (path, f.read()[-1500:]))
        return "\n".join(out)


def check_page_and_store(driver, base, db_path, out_dir):
    """The page on a store of 40 traces: tabs, figures, rows, deletes,
    audit form, live events, themes, /app, a failing store."""
    def shot(name):
        driver.screenshot(os.path.join(out_dir, "dashboard-%s.png" % name))

    # Rows before the page loads: traces from an OTLP exporter, then (the
    # newest) a markup id, the id that tries to climb into the knowledge
    # base and a trace without a recorded total, 40 in all; knowledge-base
    # entries: K (a saving), K2 (an "optimal" count above the total,
    # newest), and enough older ones to make a long list.
    seed_otlp(base, 37)
    for trace_id, agent in (("<b>x</b>", "<i>agent</i>"), ("x/../../kb/K", "climber")):
        audit(base, native_trace(trace_id, agent))
    no_total = {"trace_id": "no-total/1", "agent_name": "sum agent", "framework": "native",
                "steps": [{"id": 1, "type": "reasoning", "content": "Plan the refund", "tokens": 100},
                          {"id": 2, "type": "tool_call", "content": "lookup order", "tokens": 50,
                           "tool_name": "db", "tool_success": True},
                          {"id": 3, "type": "reasoning", "content": "Summarise", "tokens": 40}]}
    audit(base, no_total)
    entries = [kb_entry("K", "src-1", "2024-05-01T10:00:00+00:00", 400, 150),
               kb_entry("K2", "src-over", "2025-06-01T10:00:00+00:00", 12, 4294967295)]
    entries += [kb_entry("F%d" % i, "filler-%d" % i, "2024-03-%02dT10:00:00+00:00" % (1 + i % 28),
                         400, 200) for i in range(60)]
    with sqlite3.connect(db_path) as db:
        db.executemany("INSERT INTO kb_entries (id, data) VALUES (?, ?)",
                       [(e["kb_id"], json.dumps(e, separators=(",", ":"))) for e in entries])

    # The page runs: Alpine has rendered the header and the aggregates, and
    # one tab shows at a time.
    driver.open(base + "/")
    wait_until(lambda: text_of(driver, "#theme-toggle") == "☀ Light", "Alpine to start")
    wait_until(lambda: text_of(driver, "#stat-traces") == "40", "the dashboard aggregates")
    if driver.js("return document.documentElement.getAttribute('data-theme');") != "dark":
        raise CheckFailed("the default theme is not dark")
    wait_until(lambda: driver.js("return !!window.Chart;"), "Chart.js")
    if shown_sections(driver) != ["tab-dashboard"] or visible(driver, "#stats-loading"):
        raise CheckFailed("on loading, shown: %r" % shown_sections(driver))
    if not visible(driver, "#live-marker"):
        wait_until(lambda: visible(driver, "#live-marker"), "the LIVE marker with the socket open")
    check_log(driver, "loading the page", base)
    scripts = driver.js("return Array.prototype.map.call(document.scripts, function (s) {"
                        " return [s.getAttribute('src'), s.integrity]; });")
    if sorted(s[0] for s in scripts if s[0]) != sorted(VENDOR_SCRIPTS) or \
            not all(s[1].startswith("sha384-") for s in scripts if s[0]):
        raise CheckFailed("the page's scripts: %r" % scripts)
    for tab in ("traces", "audit", "compare", "kb", "live", "dashboard"):
        select_tab(driver, tab)
        if shown_sections(driver) != ["tab-" + tab]:
            raise CheckFailed("the %s tab shows %r" % (tab, shown_sections(driver)))

    # The trend's points all fall on today: times of day.
    trend = json.loads(http_call("GET", base + "/api/dashboard")[1])["tas_trend"]
    labels = driver.js("var c = window.Chart.getChart(document.getElementById('tas-chart'));"
                       "return c ? c.data.labels : null;")
    stamps = [p["timestamp"] for p in trend]
    expected = [t[11:16] for t in stamps] if len({t[:10] for t in stamps}) == 1 \
        else [t[:10] for t in stamps]
    if labels != expected or not all(re.fullmatch(r"\d\d:\d\d", x) for x in labels[:1]):
        raise CheckFailed("trend labels %r for points at %r" % (labels, stamps))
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
    row = wait_until(lambda: row_with(driver, "tr.trace-row", ".trace-id", "<b>x</b>"),
                     "the markup id in All Traces")
    if driver.js("return document.querySelectorAll('#trace-rows tr').length;") != 40 or \
            visible(driver, "#no-traces"):
        raise CheckFailed("All Traces does not list the 40 traces")
    shot("traces")
    driver.click(row)
    wait_until(lambda: text_of(driver, "#detail-id") == "<b>x</b>", "the detail of <b>x</b>")
    driver.click(driver.find("#detail-back"))
    wait_until(lambda: visible(driver, "#tab-traces"), "the traces tab again")

    # A trace without a recorded total: its steps' sum, in the list and the detail.
    no_total_row = row_with(driver, "tr.trace-row", ".trace-id", "no-total/1")
    listed = driver.js("return arguments[0].children[4].textContent;", no_total_row)
    driver.click(no_total_row)
    wait_until(lambda: text_of(driver, "#detail-id") == "no-total/1", "the detail of no-total/1")
    if (listed, text_of(driver, "#detail-tokens")) != ("190", "190"):
        raise CheckFailed("tokens of no-total/1: listed %r, Total Tokens %r"
                          % (listed, text_of(driver, "#detail-tokens")))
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
    select_tab(driver, "dashboard")
    wait_until(lambda: text_of(driver, "#stat-traces") == "39", "the count after the delete")

    # K2, first of a long list: its detail comes into view and shows no
    # percentage; K's shows its saving.
    select_tab(driver, "kb")
    k2_row = wait_until(lambda: row_with(driver, "tr.kb-row", ".kb-source", "src-over"), "entry K2")
    driver.click(k2_row)
    wait_until(lambda: visible(driver, "#kb-detail"), "entry K2's detail")
    wait_until(lambda: driver.js("var r = document.getElementById('kb-detail').getBoundingClientRect();"
                                 "return r.top >= 0 && r.top < window.innerHeight;"),
               "entry K2's detail in view", timeout=3)
    if text_of(driver, "#kb-detail-reduction") != "" or \
            "%" in driver.js("return document.getElementById('tab-kb').innerText;"):
        raise CheckFailed("entry K2 shows %r" % text_of(driver, "#kb-detail-reduction"))
    kb_row = row_with(driver, "tr.kb-row", ".kb-source", "src-1")
    driver.click(kb_row)
    wait_until(lambda: text_of(driver, "#kb-detail-reduction") == "63% fewer tokens",
               "entry K's saving")
    shot("kb")

    # Deleting the open knowledge-base entry closes its detail.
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
        audit(base, native_trace("burst-%d" % i, "burst-%d" % i), hermetic=True)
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
    check_log(driver, "using every tab", base)
    if failure_line(driver):
        raise CheckFailed("a failure line with nothing failing: %r" % failure_line(driver))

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
    check_log(driver, "switching themes", base)

    # No dashboard/dist in the server's working directory.
    for path in ("/app", "/app/", "/app/index.html"):
        if http_call("GET", base + path)[0] != 404:
            raise CheckFailed(path + " is not 404 without dashboard/dist")
    if http_call("GET", base + "/")[0] != 200:
        raise CheckFailed("/ stopped working")

    # A store that fails: the page says so and keeps the rows it had.
    select_tab(driver, "traces")
    wait_until(lambda: row_with(driver, "tr.trace-row", ".trace-id", "<b>x</b>"), "the trace rows")
    with sqlite3.connect(db_path) as db:
        db.execute("DROP TABLE traces")
    driver.click(driver.find("#refresh-traces"))
    wait_until(lambda: "Could not load traces: 500" in failure_line(driver),
               "the failure line of a 500")
    if visible(driver, "#no-traces"):
        raise CheckFailed("a failed refresh says no traces are stored")
    shot("failed")
    driver.browser_log()  # the 500s just answered


def check_token_failure(driver, base):
    """With a token set and none given: the 401 is named, and the page does
    not claim an empty store or a live connection."""
    driver.open(base + "/")
    wait_until(lambda: text_of(driver, "#theme-toggle") == "☀ Light", "Alpine to start")
    wait_until(lambda: "Could not load the dashboard figures: 401 unauthorized" in failure_line(driver),
               "the dashboard's 401 in the failure line")
    select_tab(driver, "traces")
    wait_until(lambda: "Could not load traces: 401 unauthorized" in failure_line(driver),
               "the traces' 401 in the failure line")
    if visible(driver, "#no-traces") or visible(driver, "#stats-loading"):
        raise CheckFailed("with a 401 the page says %r" % driver.js("return document.body.innerText;"))
    time.sleep(0.5)
    if visible(driver, "#live-marker"):
        raise CheckFailed("the LIVE marker is lit while the socket is refused")


# Records, from the document's start, when the Overview's count first reads
# window.__kfWant (or anything when unset), when the Traces table first
# holds rows, and when a row of window.__kfLiveId and a count of
# window.__kfLiveCount appear.
TIMING_PROBE = """
(function () {
  window.__kf = { firstData: null, tracesRows: null, liveRow: null, liveCount: null };
  function check() {
    var now = performance.now();
    var k = window.__kf;
    var stat = document.getElementById('stat-traces');
    var count = stat ? stat.textContent : '';
    if (k.firstData === null && count !== '' && count === window.__kfWant &&
        document.querySelector('#recent-traces tr')) k.firstData = now;
    var rows = document.querySelector('#trace-rows tr');
    if (k.tracesRows === null && rows && rows.offsetParent !== null) k.tracesRows = now;
    if (window.__kfLiveId && k.liveRow === null) {
      var cells = document.querySelectorAll('#trace-rows .trace-id');
      for (var i = 0; i < cells.length && i < 5; i++) {
        if (cells[i].textContent === window.__kfLiveId) { k.liveRow = now; break; }
      }
    }
    if (window.__kfLiveCount && k.liveCount === null && count === window.__kfLiveCount) k.liveCount = now;
  }
  new MutationObserver(check).observe(document, { childList: true, subtree: true,
    characterData: true, attributes: true });
})();
"""


def check_at_scale(driver, servers, process, base, out_dir):
    """2,000 traces: the first figures, the Traces tab and a live event in
    time, measured in the page; then the server goes away."""
    started = time.monotonic()
    seed_otlp(base, 1900, services=12)
    for i in range(100):
        audit(base, native_trace("scale-%d" % i, "scale-agent-%d" % (i % 8), 2 + i % 3))
    total = json.loads(http_call("GET", base + "/api/dashboard")[1])["total_traces"]
    if total != 2000:
        raise CheckFailed("the scale store holds %d traces" % total)
    print("seeded 2,000 traces in %.1f s" % (time.monotonic() - started))

    probe = driver.cdp("Page.addScriptToEvaluateOnNewDocument",
                       {"source": "window.__kfWant = '2,000';" + TIMING_PROBE})
    driver.open(base + "/")
    timing = wait_until(lambda: driver.js("return window.__kf && window.__kf.firstData;"),
                        "the first figures at 2,000 traces", timeout=30)
    driver.cdp("Page.removeScriptToEvaluateOnNewDocument", {"identifier": probe["identifier"]})
    wait_until(lambda: visible(driver, "#live-marker"), "the socket at 2,000 traces")

    driver.js("window.__kfClicked = performance.now();"
              "document.querySelector(\"nav button[data-tab='traces']\").click();")
    shown = wait_until(lambda: driver.js("return window.__kf.tracesRows;"), "the Traces tab rows",
                       timeout=30)
    tab_ms = shown - driver.js("return window.__kfClicked;")
    rows = driver.js("return document.querySelectorAll('#trace-rows tr').length;")
    if not 0 < rows <= 200 or not visible(driver, "#traces-more"):
        raise CheckFailed("the Traces tab renders %d rows at once" % rows)
    driver.screenshot(os.path.join(out_dir, "dashboard-traces-2000.png"))

    # One more audit: its row and the new count, without a second list fetch.
    list_fetches = "return performance.getEntriesByType('resource').filter(function (e) {" \
                   " return /\\/api\\/traces$/.test(e.name); }).length;"
    before = driver.js(list_fetches)
    driver.js("window.__kfLiveId = 'live-1'; window.__kfLiveCount = '2,001';"
              "window.__kfPosted = performance.now();")
    audit(base, native_trace("live-1", "live-agent", 3))
    wait_until(lambda: driver.js("return window.__kf.liveRow && window.__kf.liveCount;"),
               "the live trace's row and count", timeout=30)
    live_ms = max(driver.js("return window.__kf.liveRow;"),
                  driver.js("return window.__kf.liveCount;")) - driver.js("return window.__kfPosted;")
    after = driver.js(list_fetches)
    print("at 2,000 traces: first data %.0f ms, Traces tab %.0f ms, live event %.0f ms"
          % (timing, tab_ms, live_ms))
    if timing > FIRST_DATA_MS or tab_ms > TRACES_TAB_MS or live_ms > LIVE_EVENT_MS:
        raise CheckFailed("too slow at 2,000 traces: first data %.0f ms (target %d), Traces tab "
                          "%.0f ms (%d), live event %.0f ms (%d)"
                          % (timing, FIRST_DATA_MS, tab_ms, TRACES_TAB_MS, live_ms, LIVE_EVENT_MS))
    if after != before:
        raise CheckFailed("a live event fetched the whole trace list again")
    live_row = row_with(driver, "tr.trace-row", ".trace-id", "live-1")
    wait_until(lambda: driver.js("return arguments[0].children[3].textContent;", live_row) == "3",
               "the live row's step count")
    check_log(driver, "the page at 2,000 traces", base)

    # The server goes: the marker goes out, and a refresh says why it failed.
    servers.stop(process)
    wait_until(lambda: not visible(driver, "#live-marker"), "the LIVE marker to go out")
    driver.click(driver.find("#refresh-traces"))
    wait_until(lambda: "Could not load traces: the server did not answer" in failure_line(driver),
               "the failure line without a server")
    if visible(driver, "#no-traces"):
        raise CheckFailed("without a server the page says no traces are stored")
    driver.screenshot(os.path.join(out_dir, "dashboard-server-gone.png"))


def check_requests_stay_local(driver, bases):
    allowed = tuple(b + "/" for b in bases) + tuple(b.replace("http://", "ws://") + "/" for b in bases)
    driver.network_requests()
    # The browser's own chrome:// pages go nowhere; every request over the
    # network must go to a server of this test.
    elsewhere = [u for u in driver.requests if not u.startswith(allowed) and
                 re.match(r"(https?|wss?|ftp)://", u)]
    if elsewhere:
        raise CheckFailed("the page asked for addresses off this server: %r" % elsewhere[:10])
    for script in VENDOR_SCRIPTS:
        if not any(u.endswith(script) for u in driver.requests):
            raise CheckFailed("the page did not load " + script)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    chromedriver = shutil.which("chromedriver")
    missing = [name for name, path in (("chromium", shutil.which("chromium")),
                                       ("chromedriver", chromedriver)) if path is None]
    if missing:
        print("SKIPPED: the dashboard browser tests need %s (`scripts/install-deps.sh test` installs "
              "them)" % ", ".join(missing))
        return SKIP

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kf-browser-")
    servers = Servers(os.path.abspath(args.binary), work)
    chromedriver_process = None
    driver = None
    try:
        driver_port = free_port()
        chromedriver_process = subprocess.Popen(
            [chromedriver, "--port=%d" % driver_port], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        wait_until(lambda: _answers("http://127.0.0.1:%d/status" % driver_port), "chromedriver",
                   timeout=20)
        chrome_args = [
            "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
            "--user-data-dir=" + os.path.join(work, "profile"), "--window-size=1280,900",
            # Every name resolves to nothing: only the servers' address answers.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        ]
        driver = WebDriver(driver_port, chrome_args)
        bases = []

        _, base, db_path = servers.start("page")
        bases.append(base)
        check_page_and_store(driver, base, db_path, args.out)

        _, base, _ = servers.start("token", {"KESTRELFIN_API_TOKEN": "browser-test-token"})
        bases.append(base)
        check_token_failure(driver, base)
        driver.screenshot(os.path.join(args.out, "dashboard-unauthorized.png"))

        process, base, _ = servers.start("scale")
        bases.append(base)
        check_at_scale(driver, servers, process, base, args.out)

        check_requests_stay_local(driver, bases)
        print("PASSED: dashboard page checks; screenshots in " + args.out)
        return 0
    except CheckFailed as e:
        # The line of the check that failed.
        steps = [f for f in traceback.extract_tb(e.__traceback__) if f.name.startswith("check_")]
        print("FAILED: %s (line %d)" % (e, steps[-1].lineno if steps else 0))
        print("server output:\n" + servers.tail())
        return 1
    finally:
        if driver is not None:
            driver.quit()
        servers.stop_all()
        if chromedriver_process is not None:
            chromedriver_process.terminate()
            try:
                chromedriver_process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                chromedriver_process.kill()
        shutil.rmtree(work, ignore_errors=True)


def _answers(url):
    try:
        with LOCAL.open(url, timeout=2) as res:
            return res.status == 200
    except Exception:
        return False


if __name__ == "__main__":
    sys.exit(main())
