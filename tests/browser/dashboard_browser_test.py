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
detail opens in view; the trend's ticks are times of day when all points
fall on one day; a trace id of markup shows literally and its rows open it;
deleting the trace "x/../../kb/K" leaves the knowledge-base entry K;
deleting the open entry closes it; the audit form posts and shows its
result, and the Live tab the event; 35 events list 30; "light" under
"kf-theme" gives the light theme; without dashboard/dist "/app" is 404 while
"/" works; a store that fails shows its 500 in the failure line.

With an API token set: the 401 is named and the page asks for the token,
which then loads every list and the live stream, goes with every call, is
kept in session storage only and can be forgotten. A store locked by
another program: "waiting for the store…" after 2 s, the figures after.

On 20,000 traces written into the store file (against 100 in the same
run): first figures within twice the small store's time, a bounded window
of rows whose last trace the keyboard reaches and opens, a live event in
under 1 s without reloading the lists, a chart of at most 500 points with
date ticks, a bounded knowledge-base read, long names cut inside their
panel at 1280, 1366 and 1920 px, no serious or critical axe-core violation
(axe-core installed by npm from tests/browser/axe's lockfile; skipped with
the reason when the registry cannot be reached) on any tab in either theme;
with the server gone the LIVE marker goes out and a refresh says the server
did not answer. Screenshots of each tab go to --out.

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
# The time from an audit's post to its row and count in the page, in
# milliseconds; the chart's most points.
LIVE_EVENT_MS = 1000
MAX_CHART_POINTS = 500
# The two timing targets (first data at 20,000 traces within twice the time
# at 100, a live event within LIVE_EVENT_MS) depend on how busy the machine
# is: they are printed on every run and enforced only in a timing run on a
# quiet machine (KF_BROWSER_TIMING=1).
TIMING_RUN = os.environ.get("KF_BROWSER_TIMING") == "1"
# WebDriver's key codes.
KEY_TAB, KEY_ENTER, KEY_END = "\ue004", "\ue007", "\ue010"
# package.json and package-lock.json of the axe-core the page is checked with.
AXE_PACKAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "axe")


class CheckFailed(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_call(method, url, body=None, raw=None, content_type="application/json", headers=None):
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    req = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", content_type)
    for name, value in (headers or {}).items():
        req.add_header(name, value)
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
        self.out_dir = None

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

    def js_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def keys(self, key):
        """One key pressed and let go, as the keyboard sends it, to the
        focused element."""
        self.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})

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

    def network_messages(self):
        """The network log's messages since the last call; the URLs asked
        for are kept in self.requests."""
        messages = []
        for entry in self.s("POST", "/se/log", {"type": "performance"}):
            message = json.loads(entry.get("message", "{}")).get("message", {})
            if message.get("method") == "Network.requestWillBeSent":
                self.requests.append(message["params"]["request"]["url"])
            elif message.get("method") == "Network.webSocketCreated":
                self.requests.append(message["params"]["url"])
            messages.append(message)
        return messages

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


def check_log(driver, stage, base, allow_401=False):
    """No error, policy violation or Alpine warning in the console, but for
    what pages of other servers (the failures checked) wrote, and the 401s
    of a token flow."""
    problems = []
    for entry in driver.browser_log():
        message = entry.get("message", "")
        if message.startswith("http://") and not message.startswith(base + "/"):
            continue
        # A live event's read of its trace finds none for a trace that was
        # not stored (a hermetic audit's); the browser logs that 404.
        if "/api/traces/" in message and "404 (Not Found)" in message:
            continue
        if allow_401 and ("401 (Unauthorized)" in message or "/ws' failed" in message):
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
        self.setups = {}

    def start(self, name, env_extra=None, dotfile_locks=False):
        """A server in a folder of its own; `dotfile_locks` opens its store
        with dot-file locking, whose readers another program can lock out."""
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRELFIN_")}
        env.update(env_extra or {})
        db_path = os.path.join(folder, "store.db")
        db_arg = "file:%s?vfs=unix-dotfile" % db_path if dotfile_locks else db_path
        self.setups[name] = (folder, env, db_arg)
        process, base = self.restart(name)
        return process, base, db_path

    def restart(self, name):
        """The server of `name` started again on its store, on a new port."""
        folder, env, db_arg = self.setups[name]
        port = free_port()
        log_path = os.path.join(folder, "serve.log")
        log = open(log_path, "a")
        process = subprocess.Popen(
            [self.binary, "serve", "--port", str(port), "--db", db_arg], cwd=folder, env=env,
            stdout=log, stderr=subprocess.STDOUT)
        self.processes.append(process)
        if log_path not in self.logs:
            self.logs.append(log_path)
        base = "http://127.0.0.1:%d" % port
        wait_until(lambda: _answers(base + "/healthz"), "the %s server" % name, timeout=60)
        return process, base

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
    wait_until(lambda: visible(driver, "#recent-traces") and not visible(driver, "#stats-loading"),
               "the aggregates after the totals")
    if shown_sections(driver) != ["tab-dashboard"]:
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

    # The trend's points all fall on today: ticks are times of day, few and
    # distinct, and the buckets carry every point.
    trend = json.loads(http_call("GET", base + "/api/dashboard")[1])["tas_trend"]
    check_chart(driver, trend, r"\d\d:\d\d(:\d\d)?")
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


def check_token_flow(driver, base, token):
    """With a token set: the 401 is named and the page asks for the token;
    a wrong one is asked for again; the right one loads every list and the
    live stream, is kept in the tab's session storage only, goes as
    `Authorization: Bearer` on every call and as the stream's second
    protocol, and "Forget token" clears it."""
    driver.open(base + "/")
    wait_until(lambda: text_of(driver, "#theme-toggle") == "☀ Light", "Alpine to start")
    wait_until(lambda: "Could not load the dashboard figures: 401 unauthorized" in failure_line(driver),
               "the dashboard's 401 in the failure line")
    wait_until(lambda: visible(driver, "#token-panel"), "the token field")
    select_tab(driver, "traces")
    wait_until(lambda: "Could not load traces: 401 unauthorized" in failure_line(driver),
               "the traces' 401 in the failure line")
    if visible(driver, "#no-traces") or visible(driver, "#stats-loading"):
        raise CheckFailed("with a 401 the page says %r" % driver.js("return document.body.innerText;"))
    time.sleep(0.5)
    if visible(driver, "#live-marker"):
        raise CheckFailed("the LIVE marker is lit while the socket is refused")
    driver.screenshot(os.path.join(driver.out_dir, "dashboard-unauthorized.png"))

    def enter(value):
        driver.js("var t = document.getElementById('token-input'); t.value = arguments[0];"
                  "t.dispatchEvent(new Event('input'));", value)
        driver.click(driver.find("#token-submit"))

    enter("not-the-token")
    wait_until(lambda: visible(driver, "#token-panel") and "401" in failure_line(driver),
               "the field again after a wrong token")
    if driver.js("return sessionStorage.getItem('kf-token');") != "not-the-token":
        raise CheckFailed("the entered token is not in the tab's session storage")
    driver.network_messages()
    enter(token)
    wait_until(lambda: text_of(driver, "#trace-count") == "(1)", "the trace list with the token")
    wait_until(lambda: visible(driver, "#live-marker"), "the live stream with the token")
    if visible(driver, "#token-panel") or failure_line(driver):
        raise CheckFailed("with the token: field %r, failure line %r"
                          % (visible(driver, "#token-panel"), failure_line(driver)))
    select_tab(driver, "dashboard")
    wait_until(lambda: text_of(driver, "#stat-traces") == "1", "the figures with the token")
    select_tab(driver, "kb")
    wait_until(lambda: row_with(driver, "tr.kb-row", ".kb-source", "guarded-src"), "the KB with the token")
    select_tab(driver, "live")
    status, reply = http_call("POST", base + "/api/audit",
                              {"trace": native_trace("guarded-2", "guarded-agent")},
                              headers={"Authorization": "Bearer " + token})
    if status != 200:
        raise CheckFailed("auditing behind the token: %d %s" % (status, reply[:200]))
    wait_until(lambda: driver.js("var e = document.querySelector('.live-event');"
                                 "return !!e && e.textContent.indexOf('guarded-agent') >= 0;"),
               "the live event behind the token")

    api_calls = []
    offered = []
    selected = []
    for message in driver.network_messages():
        method, params = message.get("method"), message.get("params", {})
        if method == "Network.requestWillBeSent" and "/api/" in params["request"]["url"]:
            api_calls.append((params["request"]["url"], params["request"]["headers"].get("Authorization")))
        elif method == "Network.webSocketWillSendHandshakeRequest":
            offered.append(params["request"]["headers"].get("Sec-WebSocket-Protocol"))
        elif method == "Network.webSocketHandshakeResponseReceived":
            headers = {k.lower(): v for k, v in params["response"]["headers"].items()}
            selected.append(headers.get("sec-websocket-protocol"))
    unsent = [url for url, auth in api_calls if auth != "Bearer " + token]
    if not api_calls or unsent:
        raise CheckFailed("calls without the token: %r of %d" % (unsent[:5], len(api_calls)))
    if "kestrelfin, kestrelfin.bearer." + token not in offered or selected[-1:] != ["kestrelfin"]:
        raise CheckFailed("the stream offered %r and was answered %r" % (offered, selected))
    kept = driver.js("var out = [];"
                     "for (var i = 0; i < localStorage.length; i++) out.push(localStorage.getItem(localStorage.key(i)));"
                     "return [out, document.cookie, sessionStorage.getItem('kf-token')];")
    if any(token in (v or "") for v in kept[0]) or token in kept[1] or kept[2] != token:
        raise CheckFailed("the token is kept as %r" % (kept,))
    if not visible(driver, "#token-clear"):
        raise CheckFailed("no way to clear the token is shown")
    check_log(driver, "the token flow", base, allow_401=True)

    driver.click(driver.find("#token-clear"))
    if driver.js("return sessionStorage.getItem('kf-token');") is not None:
        raise CheckFailed("Forget token left the token in session storage")
    wait_until(lambda: visible(driver, "#token-panel"), "the field after forgetting the token")
    wait_until(lambda: not visible(driver, "#live-marker"), "the stream to close without the token")
    driver.browser_log()


def check_slow_store(driver, base, db_path):
    """A read waiting on another program's lock: the Overview says it waits
    for the store after 2 s, and shows the figures once the lock goes."""
    audit(base, native_trace("slow-1", "slow-agent"))
    lock = sqlite3.connect("file:%s?vfs=unix-dotfile" % db_path, uri=True, isolation_level=None)
    try:
        lock.execute("BEGIN EXCLUSIVE")
        driver.open(base + "/")
        wait_until(lambda: visible(driver, "#stats-loading"), "the Overview loading")
        opened = driver.js("return performance.now();")
        wait_until(lambda: text_of(driver, "#stats-loading") == "waiting for the store…",
                   "the word that the page waits for the store", timeout=10)
        said = driver.js("return performance.now();")
        if said < 2000 - 50 and said - opened < 1500:
            raise CheckFailed("the page said it waits for the store after %.0f ms" % said)
        driver.screenshot(os.path.join(driver.out_dir, "dashboard-waiting.png"))
    finally:
        lock.rollback()
        lock.close()
    wait_until(lambda: text_of(driver, "#stat-traces") == "1", "the figures once the lock is gone",
               timeout=30)
    # The count and the loading line are separate bindings, drawn in one frame
    # or the next; under load that frame can come a little later.
    wait_until(lambda: not visible(driver, "#stats-loading"),
               "the loading line to go once the figures came", timeout=5)
    driver.browser_log()


# Records, from the document's start, when the Overview's count first reads
# window.__kfWant (shown), when its recent rows are there too, when the
# Traces table first holds rows, and when a row of window.__kfLiveId and a
# count of window.__kfLiveCount appear.
TIMING_PROBE = """
(function () {
  window.__kf = { firstData: null, overview: null, tracesRows: null, liveRow: null, liveCount: null };
  function check() {
    var now = performance.now();
    var k = window.__kf;
    var stat = document.getElementById('stat-traces');
    var count = stat ? stat.textContent : '';
    if (k.firstData === null && count !== '' && count === window.__kfWant && stat.offsetParent !== null) {
      k.firstData = now;
    }
    if (k.overview === null && k.firstData !== null && document.querySelector('#recent-traces tr') &&
        document.querySelector('#recent-traces').offsetParent !== null) k.overview = now;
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

CHART_STATE = """
var c = window.Chart && window.Chart.getChart(document.getElementById('tas-chart'));
if (!c) return null;
return { points: c.data.datasets[0].data.map(function (p) { return [p.x, p.y, p.n]; }),
         ticks: c.scales.x.ticks.map(function (t) { return t.label; }) };
"""


def check_chart(driver, trend, label_pattern):
    """The trend chart: at most MAX_CHART_POINTS points in time order that
    hold every trend point and its mean; at most 10 distinct tick labels of
    the given form."""
    state = wait_until(lambda: driver.js(CHART_STATE), "the trend chart")
    points, ticks = state["points"], state["ticks"]
    held = sum(p[2] for p in points)
    if not 0 < len(points) <= MAX_CHART_POINTS or held != len(trend):
        raise CheckFailed("the chart has %d points holding %d of %d traces" % (len(points), held, len(trend)))
    if any(b[0] <= a[0] for a, b in zip(points, points[1:])):
        raise CheckFailed("the chart's points are not in time order")
    mean = sum(p["tas_score"] for p in trend) / len(trend)
    if abs(sum(p[1] * p[2] for p in points) / held - mean) > 1e-6:
        raise CheckFailed("the buckets' mean differs from the trend's %.4f" % mean)
    if not ticks or len(ticks) > 10 or len(set(ticks)) != len(ticks) or \
            not all(re.fullmatch(label_pattern, t) for t in ticks):
        raise CheckFailed("the chart's tick labels: %r" % ticks)
    return state


LONG_AGENT = "agent-with-a-name-long-enough-to-push-every-other-column-out-of-view-70"[:70]


def fill_store(servers, name, process, base, db_path, count, kb_count):
    """`count` traces written straight into the store file, cloned from a few
    audited ones with their own ids, agents (40, one of them named with 70
    characters), scores and times over 90 days; `kb_count` knowledge-base
    entries of 8 steps. The server is started again on the file."""
    for i, steps in enumerate((2, 3, 4, 5)):
        audit(base, native_trace("template-%d" % i, "template-agent", steps))
    servers.stop(process)
    with sqlite3.connect(db_path) as db:
        stored = [row[0] for row in db.execute("SELECT data FROM traces ORDER BY id")]
    templates = []
    for text in stored:
        row = json.loads(text)
        row["stored_at"] = "@@AT@@"
        for record in (row["trace"], row["report"]):
            record["trace_id"] = "@@ID@@"
            record["agent_name"] = "@@AGENT@@"
        row["report"]["score"]["score"] = 12345.5
        row["report"]["score"]["grade"] = "@@GRADE@@"
        templates.append(json.dumps(row, separators=(",", ":")))
    sample = json.loads(stored[0])["stored_at"]
    now = time.time()
    grades = ((85, "Excellent"), (70, "Good"), (50, "Fair"), (0, "Poor"))
    rows = []
    for i in range(count):
        at = now - 90 * 86400 * (1 - i / count) - 60
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(at)) + sample[19:]
        score = 30 + (i * 37 % 700) / 10.0
        agent = LONG_AGENT if i % 97 == 0 else "agent-%02d" % (i % 40)
        text = templates[i % len(templates)].replace("@@AT@@", stamp).replace(
            "@@ID@@", "scale-%05d" % i).replace("@@AGENT@@", agent).replace(
            "12345.5", repr(score)).replace("@@GRADE@@", next(g for floor, g in grades if score >= floor))
        rows.append(("scale-%05d" % i, text))
    path = [{"step_id": s, "step_type": "tool_call", "content_summary": "look up the order, step %d" % s,
             "tool_name": "lookup", "tokens_actual": 120, "tokens_optimal": 80} for s in range(1, 9)]
    entries = []
    for i in range(kb_count):
        entry = kb_entry("KB-%05d" % i, "kb-src-%05d" % i,
                         time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(now - (kb_count - i) * 600)),
                         960, 640)
        entry["path"] = path
        entries.append(("KB-%05d" % i, json.dumps(entry, separators=(",", ":"))))
    with sqlite3.connect(db_path) as db:
        db.execute("DELETE FROM traces")
        db.execute("DELETE FROM kb_entries")
        db.executemany("INSERT INTO traces (id, data) VALUES (?, ?)", rows)
        db.executemany("INSERT INTO kb_entries (id, data) VALUES (?, ?)", entries)
    process, base = servers.restart(name)
    total = json.loads(http_call("GET", base + "/api/dashboard")[1])["total_traces"]
    if total != count:
        raise CheckFailed("the %s store holds %d traces" % (name, total))
    return process, base


def first_data_ms(driver, base, want):
    """When the Overview first showed the store's count, and when its recent
    rows too, in milliseconds from the page's start."""
    probe = driver.cdp("Page.addScriptToEvaluateOnNewDocument",
                       {"source": "window.__kfWant = '%s';" % want + TIMING_PROBE})
    driver.open(base + "/")
    at = wait_until(lambda: driver.js("return window.__kf && window.__kf.firstData;"),
                    "the first figures at %s traces" % want, timeout=30)
    whole = wait_until(lambda: driver.js("return window.__kf.overview;"),
                       "the Overview's rows at %s traces" % want, timeout=30)
    driver.cdp("Page.removeScriptToEvaluateOnNewDocument", {"identifier": probe["identifier"]})
    return at, whole


def axe_violations(driver, axe_source):
    """axe-core's serious and critical violations on the page as shown."""
    if not driver.js("return !!window.axe;"):
        driver.js(axe_source + "\n;return !!window.axe;")
    result = driver.js_async(
        "var done = arguments[arguments.length - 1];"
        "window.axe.run(document, { resultTypes: ['violations'] }).then(function (r) {"
        "  done(r.violations.filter(function (v) { return v.impact === 'serious' || v.impact === 'critical'; })"
        "    .map(function (v) { return v.id + ' (' + v.impact + '): ' + v.help + ' at ' +"
        "      v.nodes.slice(0, 3).map(function (n) { return n.target.join(' '); }).join(', '); }));"
        "}, function (e) { done(['axe failed: ' + e]); });")
    return result


def install_axe(work):
    """axe-core from npm into a temporary folder, from the committed lockfile;
    its source text, or None with the reason printed."""
    npm = shutil.which("npm")
    if npm is None:
        print("SKIPPED the axe-core checks: npm is not installed")
        return None
    folder = os.path.join(work, "axe")
    shutil.copytree(AXE_PACKAGE_DIR, folder)
    try:
        done = subprocess.run([npm, "ci", "--ignore-scripts", "--no-audit", "--no-fund"], cwd=folder,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=180)
    except subprocess.TimeoutExpired:
        print("SKIPPED the axe-core checks: npm ci did not finish in 180 s (registry unreachable?)")
        return None
    if done.returncode != 0:
        print("SKIPPED the axe-core checks: the npm registry is unreachable or refused "
              "(npm ci: %s)" % done.stdout.decode(errors="replace").strip()[-300:])
        return None
    with open(os.path.join(folder, "node_modules", "axe-core", "axe.min.js")) as f:
        return f.read()


def check_at_scale(driver, servers, out_dir, axe_source):
    """20,000 traces against 100 in the same run: the first figures within
    twice the small store's time; a bounded window of rows that reaches the
    last trace from the keyboard in one step and opens it; a live event in
    under a second without reloading the lists; the reduced chart; a bounded
    knowledge-base read; no table wider than its panel with a 70-character
    agent name; no serious axe-core violation on any tab in either theme;
    then the server goes away."""
    started = time.monotonic()
    small, small_base, small_db = servers.start("small")
    small, small_base = fill_store(servers, "small", small, small_base, small_db, 100, 20)
    process, base, db_path = servers.start("scale")
    process, base = fill_store(servers, "scale", process, base, db_path, 20000, 3000)
    print("filled 100 and 20,000 traces in %.1f s" % (time.monotonic() - started))

    # The first figures: the best of five fresh loads of each store, taken
    # in turn (a busy machine only adds to a load's time).
    times = {"small": [], "scale": []}
    for _ in range(5):
        times["small"].append(first_data_ms(driver, small_base, "100"))
        times["scale"].append(first_data_ms(driver, base, "20,000"))
    small_ms = min(t[0] for t in times["small"])
    scale_ms = min(t[0] for t in times["scale"])
    print("first data: %.0f ms at 100 traces, %.0f ms at 20,000 (best of 5); whole Overview: %.0f and "
          "%.0f ms; all: %r" % (small_ms, scale_ms, min(t[1] for t in times["small"]),
                                min(t[1] for t in times["scale"]),
                                {k: [[round(v) for v in t] for t in vs] for k, vs in times.items()}))
    if TIMING_RUN and scale_ms > 2 * small_ms:
        raise CheckFailed("first data at 20,000 traces took %.0f ms, over twice the %.0f ms at 100"
                          % (scale_ms, small_ms))
    servers.stop(small)
    wait_until(lambda: visible(driver, "#live-marker"), "the socket at 20,000 traces")
    dashboard = json.loads(http_call("GET", base + "/api/dashboard")[1])
    check_chart(driver, dashboard["tas_trend"], r"\d{4}-\d\d-\d\d")
    driver.screenshot(os.path.join(out_dir, "dashboard-20000-dashboard.png"))

    # The Traces tab: a window of rows; Tab from the refresh button reaches
    # the first row, End the last trace, Enter opens it.
    driver.js("window.__kfClicked = performance.now();"
              "document.querySelector(\"nav button[data-tab='traces']\").click();")
    shown = wait_until(lambda: driver.js("return window.__kf.tracesRows;"), "the Traces tab rows",
                       timeout=30)
    print("the Traces tab showed rows %.0f ms after the click" % (shown - driver.js("return window.__kfClicked;")))
    oldest = min(json.loads(http_call("GET", base + "/api/traces")[1]), key=lambda t: t["stored_at"])["trace_id"]
    driver.js("document.getElementById('refresh-traces').focus();")
    steps = 0
    driver.keys(KEY_TAB)
    if driver.js("var e = document.activeElement; return e.classList.contains('trace-row') &&"
                 " e.getAttribute('data-index') === '0';") is not True:
        raise CheckFailed("Tab from the refresh button reached %r" % driver.js(
            "return document.activeElement.outerHTML.slice(0, 120);"))
    driver.keys(KEY_END)
    steps += 1
    reached = wait_until(lambda: driver.js(
        "var e = document.activeElement; var s = document.getElementById('trace-scroller').getBoundingClientRect();"
        "var r = e.getBoundingClientRect();"
        "return e.classList.contains('trace-row') && r.top >= s.top - 1 && r.bottom <= s.bottom + 1 ?"
        " e.querySelector('.trace-id').textContent : null;"), "the last trace in view (focus on %s)" % driver.js(
            "var e = document.activeElement; var s = document.getElementById('trace-scroller');"
            "return e.outerHTML.slice(0, 80) + ' ' + JSON.stringify(e.getBoundingClientRect()) + ' in ' +"
            " JSON.stringify(s.getBoundingClientRect()) + ' top ' + s.scrollTop + ' of ' + s.scrollHeight;"))
    rows_in_dom = driver.js("return document.querySelectorAll('tr').length;")
    if reached != oldest or steps > 20 or rows_in_dom > 500:
        raise CheckFailed("after %d steps the focus is on %r (the last trace is %r) with %d rows in the DOM"
                          % (steps, reached, oldest, rows_in_dom))
    focus_style = driver.js("var s = getComputedStyle(document.activeElement); return [s.outlineStyle, s.outlineWidth];")
    if focus_style[0] == "none" or focus_style[1] == "0px":
        raise CheckFailed("the focused row shows no outline: %r" % focus_style)
    driver.screenshot(os.path.join(out_dir, "dashboard-20000-traces-end.png"))
    driver.keys(KEY_ENTER)
    wait_until(lambda: visible(driver, "#tab-detail") and text_of(driver, "#detail-id") == oldest,
               "the last trace opened from the keyboard")
    driver.screenshot(os.path.join(out_dir, "dashboard-20000-detail.png"))
    driver.click(driver.find("#detail-back"))
    wait_until(lambda: visible(driver, "#tab-traces"), "the traces tab again")
    # Scrolling (as a wheel or the scroll bar would) to the top and back to
    # the end keeps the window bounded.
    for top in ("0", "s.scrollHeight / 2", "s.scrollHeight"):
        driver.js("var s = document.getElementById('trace-scroller'); s.scrollTop = %s;" % top)
        time.sleep(0.1)
    if driver.js("return document.querySelectorAll('tr').length;") > 500 or \
            not row_with(driver, "tr.trace-row", ".trace-id", oldest):
        raise CheckFailed("scrolled to the end the window does not hold the last trace")

    # One more audit: its row and the new count within a second, from small
    # reads alone.
    fetches = "return performance.getEntriesByType('resource').filter(function (e) {" \
              " return /\\/api\\/(traces|dashboard)$/.test(e.name); }).length;"
    driver.js("document.getElementById('trace-scroller').scrollTop = 0;")
    before = driver.js(fetches)
    driver.js("window.__kfLiveId = 'live-1'; window.__kfLiveCount = '20,001';"
              "window.__kfPosted = performance.now();")
    audit(base, native_trace("live-1", "live-agent", 3))
    wait_until(lambda: driver.js("return window.__kf.liveRow && window.__kf.liveCount;"),
               "the live trace's row and count", timeout=30)
    live_ms = max(driver.js("return window.__kf.liveRow;"),
                  driver.js("return window.__kf.liveCount;")) - driver.js("return window.__kfPosted;")
    print("at 20,000 traces: a live event showed in %.0f ms" % live_ms)
    if TIMING_RUN and live_ms > LIVE_EVENT_MS:
        raise CheckFailed("a live event took %.0f ms to show at 20,000 traces (target %d)"
                          % (live_ms, LIVE_EVENT_MS))
    if driver.js(fetches) != before:
        raise CheckFailed("a live event fetched the whole trace list or the aggregates again")
    live_row = row_with(driver, "tr.trace-row", ".trace-id", "live-1")
    wait_until(lambda: driver.js("return arguments[0].children[3].textContent;", live_row) == "3",
               "the live row's step count")
    select_tab(driver, "dashboard")
    expected = json.loads(http_call("GET", base + "/api/dashboard")[1])
    shown_figures = [text_of(driver, "#stat-" + k) for k in ("traces", "agents", "avg", "saved")]
    wanted = ["{:,}".format(expected["total_traces"]), "{:,}".format(expected["total_agents"]),
              "%.1f / 100" % expected["avg_tas"], "{:,}".format(expected["total_tokens_saved"])]
    if shown_figures != wanted:
        raise CheckFailed("after the live event the page shows %r, the server %r" % (shown_figures, wanted))
    check_chart(driver, expected["tas_trend"], r"\d{4}-\d\d-\d\d")

    # The knowledge base: pages of at most 100 entries, read as they are
    # shown; the oldest page in one step.
    select_tab(driver, "kb")
    wait_until(lambda: text_of(driver, "#kb-count") == "(3,000)", "the KB count")
    driver.click(driver.find("#kb-last"))
    wait_until(lambda: row_with(driver, "tr.kb-row", ".kb-source", "kb-src-00000"), "the oldest KB entry")
    kb_bytes = driver.js("return performance.getEntriesByType('resource').filter(function (e) {"
                         " return e.name.indexOf('/api/kb') >= 0; }).reduce(function (n, e) {"
                         " return n + e.encodedBodySize; }, 0);")
    kb_rows = driver.js("return document.querySelectorAll('tr.kb-row').length;")
    print("the KB tab read %d bytes for two pages" % kb_bytes)
    if kb_rows > 100 or kb_bytes > 1000000:
        raise CheckFailed("the KB tab holds %d rows after reading %d bytes" % (kb_rows, kb_bytes))
    driver.click(row_with(driver, "tr.kb-row", ".kb-source", "kb-src-00000"))
    wait_until(lambda: visible(driver, "#kb-detail"), "the oldest entry's detail")
    driver.screenshot(os.path.join(out_dir, "dashboard-20000-kb.png"))

    # A 70-character agent name is cut, in full on hover, and no table is
    # wider than its panel at common widths.
    for width in (1280, 1366, 1920):
        driver.s("POST", "/window/rect", {"width": width, "height": 900})
        for tab in ("dashboard", "traces"):
            select_tab(driver, tab)
            wide = driver.js(
                "return Array.prototype.filter.call(document.querySelectorAll('table'), function (t) {"
                "  var p = t.closest('.panel'); return t.offsetParent !== null && t.offsetWidth > p.clientWidth;"
                "}).map(function (t) { return t.parentNode.id || t.closest('.panel').textContent.slice(0, 30); });")
            cut = driver.js(
                "var name = arguments[0];"
                "var cells = Array.prototype.filter.call(document.querySelectorAll('td[title]'), function (c) {"
                "  return c.title === name && c.offsetParent !== null; });"
                "return cells.length ? [cells.length, cells.every(function (c) {"
                "  return c.scrollWidth > c.clientWidth && getComputedStyle(c).textOverflow === 'ellipsis'; })] : null;",
                LONG_AGENT)
            if wide or not cut or not cut[1]:
                raise CheckFailed("at %d px on %s: tables wider than their panel %r, long name cells %r"
                                  % (width, tab, wide, cut))
    driver.s("POST", "/window/rect", {"width": 1280, "height": 900})

    # Every tab in both themes: no serious or critical axe-core violation.
    for theme in ("dark", "light"):
        if driver.js("return document.documentElement.getAttribute('data-theme');") != theme:
            driver.click(driver.find("#theme-toggle"))
        for tab in ("dashboard", "traces", "audit", "compare", "kb", "live"):
            select_tab(driver, tab)
            time.sleep(0.2)
            if theme == "dark":
                driver.screenshot(os.path.join(out_dir, "dashboard-20000-%s.png" % tab))
            if axe_source is None:
                continue
            found = axe_violations(driver, axe_source)
            if found:
                raise CheckFailed("axe-core on the %s tab (%s theme):\n  %s" % (tab, theme, "\n  ".join(found)))
    driver.screenshot(os.path.join(out_dir, "dashboard-20000-live-light.png"))
    if driver.js("return document.documentElement.getAttribute('data-theme');") != "dark":
        driver.click(driver.find("#theme-toggle"))
    check_log(driver, "the page at 20,000 traces", base)

    # The server goes: the marker goes out, and a refresh says why it failed.
    select_tab(driver, "traces")
    servers.stop(process)
    wait_until(lambda: not visible(driver, "#live-marker"), "the LIVE marker to go out")
    driver.click(driver.find("#refresh-traces"))
    wait_until(lambda: "Could not load traces: the server did not answer" in failure_line(driver),
               "the failure line without a server")
    if visible(driver, "#no-traces"):
        raise CheckFailed("without a server the page says no traces are stored")
    driver.screenshot(os.path.join(out_dir, "dashboard-server-gone.png"))
    return [small_base, base]


def check_requests_stay_local(driver, bases):
    allowed = tuple(b + "/" for b in bases) + tuple(b.replace("http://", "ws://") + "/" for b in bases)
    driver.network_messages()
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
        driver.out_dir = args.out
        axe_source = install_axe(work)
        bases = []

        _, base, db_path = servers.start("page")
        bases.append(base)
        check_page_and_store(driver, base, db_path, args.out)

        token = "browser-test-token"
        _, base, db_path = servers.start("token", {"KESTRELFIN_API_TOKEN": token})
        bases.append(base)
        status, _ = http_call("POST", base + "/api/audit", {"trace": native_trace("guarded-1", "guarded-agent")},
                              headers={"Authorization": "Bearer " + token})
        if status != 200:
            raise CheckFailed("auditing behind the token answered %d" % status)
        with sqlite3.connect(db_path) as db:
            entry = kb_entry("G", "guarded-src", "2024-05-01T10:00:00+00:00", 400, 150)
            db.execute("INSERT INTO kb_entries (id, data) VALUES (?, ?)",
                       ("G", json.dumps(entry, separators=(",", ":"))))
        check_token_flow(driver, base, token)

        _, base, db_path = servers.start("slow", dotfile_locks=True)
        bases.append(base)
        check_slow_store(driver, base, db_path)

        bases.extend(check_at_scale(driver, servers, args.out, axe_source))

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
