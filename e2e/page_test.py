#!/usr/bin/env python3
"""The board page in headless Chromium through its WebDriver, against the virtual board.

Run by run_page.sh, which starts k8055sim, quarn and the web servers. Chromium reaches them over
plain http under names that do not look like the loopback: board.test (the name the
administrator lists) and evil.test (another site, and a name rebound to the board's machine),
both mapped to 127.0.0.1 by --host-resolver-rules, so that the browser sends what it sends to
any site on a network (no Sec-Fetch-Site on plain http). Prints one line of timings per web
server; exits non-zero when a check fails.
"""
import argparse
import json
import os
import socket as sockets
import sys
import threading
import time
import urllib.parse
import urllib.request

import trio
import trio_websocket

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

POLL_MS = 200          # the server's input poll, as run_page.sh configures it
PULSE_MS = 1000        # trigger 3's pulse
LONG_PULSE_MS = 6000   # trigger 1's own pulse, on output 1 (inverted, group A)
REST = 0x01            # the outputs' byte at rest: output 1 is inverted
ANSWER_MS = 4000       # how long the page shows an answer whose outcome the state does not show
BOUND_S = (POLL_MS + 300) / 1000
LATE_S = 4 * BOUND_S
# Checks wait this long before calling a thing missing; the timings are what measures speed.
PATIENCE_S = 10

failures = []


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    failures.append(message)


def wait_until(condition, limit=PATIENCE_S, step=0.01):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return None


class Board:
    """The virtual board's command pipe and its trace of output reports."""

    def __init__(self, pipe, trace):
        self.pipe = open(pipe, "w", buffering=1)
        self.trace = trace

    def command(self, line):
        self.pipe.write(line + "\n")

    def reports(self):
        with open(self.trace) as trace:
            return [line.split() for line in trace if line.strip()]

    def outputs_after(self, start):
        """The digital output bytes of board 0's output reports after the first `start` lines."""
        return [int(r[4]) for r in self.reports()[start:] if r[1] == "0" and r[3] == "5"]

    def analog_after(self, start):
        """The analog output pairs of board 0's output reports after the first `start` lines."""
        return [(int(r[5]), int(r[6])) for r in self.reports()[start:] if r[1] == "0" and r[3] == "5"]

    def commands_after(self, start):
        """The command bytes of board 0's reports after the first `start` lines."""
        return [int(r[3]) for r in self.reports()[start:] if r[1] == "0"]


class LoginDialog:
    """The browser's login dialog, answered as a user would, through the DevTools protocol: each
    challenge of the web server (401 with WWW-Authenticate) gets the next of the answers given
    ("name:password"), and Cancel once they are used up; the browser then hands the 401 to the
    page. Without this a headless browser fails the request instead."""

    def __init__(self, driver):
        address = driver.capabilities["goog:chromeOptions"]["debuggerAddress"]
        with urllib.request.urlopen(f"http://{address}/json", timeout=10) as answer:
            page = next(t for t in json.load(answer) if t["type"] == "page")
        self.url = page["webSocketDebuggerUrl"]
        self.answers = []
        self.challenges = 0
        self.lock = threading.Lock()
        self.ready = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()
        if not self.ready.wait(15):
            raise RuntimeError("the DevTools connection for the login dialog did not start")

    def answer_with(self, *answers):
        with self.lock:
            self.answers = list(answers)
            self.challenges = 0

    def _run(self):
        try:
            trio.run(self._serve)
        except Exception:  # the browser went away at the end
            pass

    async def _serve(self):
        async with trio_websocket.open_websocket_url(self.url, max_message_size=2 ** 24) as socket:
            async def send(number, method, params):
                await socket.send_message(json.dumps({"id": number, "method": method, "params": params}))
            # Only quarnweb's requests are held: each is let go at once, a challenge answered.
            await send(1, "Fetch.enable", {"handleAuthRequests": True, "patterns": [{"urlPattern": "*/cgi-bin/*"}]})
            number = 1
            while True:
                message = json.loads(await socket.get_message())
                if message.get("id") == 1:
                    self.ready.set()
                method = message.get("method")
                if method not in ("Fetch.requestPaused", "Fetch.authRequired"):
                    continue
                number += 1
                request = message["params"]["requestId"]
                if method == "Fetch.requestPaused":
                    await send(number, "Fetch.continueRequest", {"requestId": request})
                    continue
                with self.lock:
                    self.challenges += 1
                    given = self.answers.pop(0) if self.answers else None
                response = {"response": "CancelAuth"}
                if given:
                    user, password = given.split(":", 1)
                    response = {"response": "ProvideCredentials", "username": user, "password": password}
                await send(number, "Fetch.continueWithAuth", {"requestId": request, "authChallengeResponse": response})


def settled_length(board, quiet_s=0.5, limit_s=5):
    """The trace's length once no output report has come for `quiet_s` (at most `limit_s`)."""
    def outputs():
        return len(board.outputs_after(0))
    count, since, end = outputs(), time.monotonic(), time.monotonic() + limit_s
    while time.monotonic() - since < quiet_s and time.monotonic() < end:
        time.sleep(0.05)
        if outputs() != count:
            count, since = outputs(), time.monotonic()
    return len(board.reports())


def lamp_on(driver, item_id):
    return "on" in driver.find_element(By.ID, item_id).get_attribute("class").split()


def lamp_and_detail(driver, item_id):
    """When the lamp is on: the time it was seen and its detail text, both from one script run."""
    look = driver.execute_script(
        "const item = document.getElementById(arguments[0]);"
        "const detail = item && item.querySelector('.detail');"
        "return item && item.classList.contains('on') ? (detail ? detail.innerText : '') : null;",
        item_id)
    return (time.monotonic(), look) if look is not None else None


def status(driver):
    found = driver.find_elements(By.ID, "status")
    if not found:
        return "", False
    return found[0].text, "error" in found[0].get_attribute("class").split()


def buttons_enabled(driver):
    """True when every button and control of the page is enabled, False when all are disabled,
    else None."""
    controls = driver.find_elements(By.CSS_SELECTOR, "main button, main input")
    if len(controls) < 8 + 2 * 3 + 2:
        fail(f"the page has only {len(controls)} buttons and controls")
    states = {c.is_enabled() for c in controls}
    return states.pop() if len(states) == 1 else None


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def state_document(driver):
    """The state document as the page gets it."""
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('../cgi-bin/quarnweb?state', {headers: {'X-Quarn': '1'}, cache: 'no-store'})"
        ".then((r) => r.json()).then(done, (e) => done(null));")


def body_text(driver):
    return driver.find_element(By.TAG_NAME, "body").text.strip()


def switched_outputs(board, start, mask):
    """The output bytes after line `start` of the trace that have any output of `mask` on."""
    return [o for o in board.outputs_after(start) if o & mask]


def wait_all_off(board):
    """Waits until the board's last output report has every output off; True when it has."""
    return wait_until(lambda: (board.outputs_after(0) or [REST])[-1] == REST) is not None


# Runs in every document before its own scripts: each content policy violation the document
# reports is kept in its origin's local storage, across the page's loads.
WATCH_POLICY = """
document.addEventListener("securitypolicyviolation", (event) => {
  const seen = JSON.parse(localStorage.getItem("policy-violations") || "[]");
  seen.push(`${event.documentURI}: ${event.effectiveDirective} ${event.blockedURI} at ` +
    `${event.sourceFile}:${event.lineNumber}:${event.columnNumber} ${event.sample}`);
  localStorage.setItem("policy-violations", JSON.stringify(seen));
});
"""


def policy_violations(driver):
    return driver.execute_script('return JSON.parse(localStorage.getItem("policy-violations") || "[]")')


def check_policy(driver, name, base):
    """After all the page's uses under this origin: no content policy violation was reported.
    Then the control: an inline script added to the page is blocked and reported, so the policy
    is in force and the watch would have seen one."""
    driver.get(base + "/quarn/index.html")
    wait_until(lambda: status(driver)[0].startswith("Connected"))
    seen = policy_violations(driver)
    if seen:
        fail(f"{name}: the page reported content policy violations: {seen[:5]}")
    ran = driver.execute_script(
        "window.inlineRan = false; const s = document.createElement('script');"
        "s.textContent = 'window.inlineRan = true'; document.body.append(s); return window.inlineRan;")
    if ran or not wait_until(lambda: len(policy_violations(driver)) > len(seen)):
        fail(f"{name}: an inline script on the page ran ({ran}) or went unreported: the policy is not in force")
    driver.execute_script('localStorage.removeItem("policy-violations")')


def check_status_announcements(driver, name):
    """The status line is a live region: while nothing changes it is not rewritten, however often
    the page polls; the time of the last update changes outside any live region."""
    if not wait_until(lambda: status(driver)[0].startswith("Connected")):
        fail(f"{name}: the page is not connected: {status(driver)}")
        return
    found = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const live = document.getElementById('status');
        const updated = document.getElementById('updated');
        let rewritten = 0;
        new MutationObserver((changes) => { rewritten += changes.length; })
            .observe(live, {childList: true, characterData: true, subtree: true});
        const first = updated.textContent;
        setTimeout(() => done({rewritten, first, last: updated.textContent, live: live.getAttribute('aria-live'),
                               clockLive: updated.closest('[aria-live]') !== null}), 2300);""")
    if found["live"] != "polite" or found["rewritten"]:
        fail(f"{name}: the live status line was rewritten {found['rewritten']} times in 2.3 s of no change")
    if found["clockLive"] or found["first"] == found["last"] or "updated" not in found["last"]:
        fail(f"{name}: the update time is in a live region or does not move: {found}")


def check_banner_in_sight(driver, name, base, board):
    """Scrolled to the end, at desktop width and at 360 px, the board's state is still in view:
    with the board unplugged, the reason why the buttons are grey is on the screen."""
    driver.get(base + "/quarn/index.html")
    wait_until(lambda: status(driver)[0].startswith("Connected"))
    board.command("unplug 0")
    try:
        if not wait_until(lambda: "not connected" in status(driver)[0]):
            fail(f"{name}: the page does not show the unplugged board: {status(driver)}")
            return
        for width, height in ((1280, 600), (360, 640)):
            driver.set_window_size(width, height)
            box = driver.execute_script("""
                window.scrollTo(0, document.documentElement.scrollHeight);
                const r = document.getElementById('status').getBoundingClientRect();
                return {top: r.top, bottom: r.bottom, height: window.innerHeight, scrolled: window.scrollY};""")
            if box["scrolled"] <= 0 or box["top"] < 0 or box["bottom"] > box["height"] * 0.5:
                fail(f"{name}: at {width} px, scrolled to the end, the status line is not in sight: {box}")
    finally:
        board.command("plug 0")
        driver.set_window_size(1280, 900)
    wait_until(lambda: status(driver)[0].startswith("Connected"))


def check_framing(driver, name, port, board, other_port):
    """A page on another site frames the board page at opacity 0.01 over a decoy and the user
    clicks where trigger 4's button is. With the snippet's headers the browser shows nothing of
    the page in the frame; without them (/bare/) the page loads, says why, and its buttons stay
    off. Neither click switches anything."""
    other = f"http://evil.test:{other_port}/"
    for path, headers in (("/quarn/index.html", True), ("/bare/index.html", False)):
        wait_all_off(board)
        start = len(board.reports())
        run_attack_page(driver, name, other + "?" + urllib.parse.urlencode(
            [("frame", f"http://board.test:{port}{path}")]))
        frame = driver.find_element(By.ID, "frame0")
        driver.switch_to.frame(frame)
        try:
            if headers:
                if driver.find_elements(By.ID, "status"):
                    fail(f"{name}: the board page showed inside another site's frame")
            else:
                if not wait_until(lambda: status(driver)[0].startswith("Connected")):
                    fail(f"{name}: the framed page without headers did not load: {status(driver)}")
                note = driver.find_element(By.ID, "framed")
                if not note.is_displayed() or "inside another page" not in note.text:
                    fail(f"{name}: the framed page does not say why its buttons are off")
                if buttons_enabled(driver) is not False:
                    fail(f"{name}: the framed page's buttons are enabled")
            # The user's click lands on the frame where the button is (or would be).
            buttons = driver.find_elements(By.ID, "pulse4")
            if buttons:
                driver.execute_script("arguments[0].click()", buttons[0])
        finally:
            driver.switch_to.default_content()
        webdriver.ActionChains(driver).move_to_element(frame).click().perform()
        time.sleep(1)
        switched = switched_outputs(board, start, 0xff & ~REST)
        if switched:
            fail(f"{name}: a click on the framed page ({path}) switched outputs: {switched}")


def check_server(driver, name, port, board, socket, other_port, timings):
    base = f"http://board.test:{port}"
    page = base + "/quarn/index.html"
    driver.get(page)
    if not wait_until(lambda: status(driver)[0].startswith("Connected")):
        fail(f"{name}: the page never connected: {status(driver)}")
        return
    if not wait_until(lambda: buttons_enabled(driver)):
        fail(f"{name}: the buttons stay disabled while the board is there")

    # A click on trigger 3: output 3 at the board, then its lamp.
    start = len(board.reports())
    driver.find_element(By.ID, "pulse3").click()
    at_board = wait_until(lambda: any(o & 4 for o in board.outputs_after(start)) and time.monotonic(), step=0.002)
    # The lamp's detail is read in the same look as the lamp: on a loaded machine the pulse may be
    # over by the time the answer has come.
    lit_look = wait_until(lambda: lamp_and_detail(driver, "output3"))
    lit, detail = lit_look if lit_look else (None, "")
    if not at_board or not lit:
        fail(f"{name}: trigger 3's button did not switch output 3 (board {at_board}, lamp {lit})")
        return
    timings["output on"] = lit - at_board
    # The lamp may light from a state poll before the command's own reply has come.
    answer = final_answer(driver, "answer3")
    if answer != "OKAY 3":
        fail(f"{name}: trigger 3's answer is {answer!r}")
    if "trigger 3" not in detail or "line high" not in detail:
        fail(f"{name}: output 3's lamp says {detail!r}")

    # The pulse ends at the board, then on the page.
    off_at_board = wait_until(lambda: any(not o & 4 for o in board.outputs_after(start + 1)) and time.monotonic(),
                              step=0.002)
    dark = wait_until(lambda: not lamp_on(driver, "output3") and time.monotonic())
    if not off_at_board or not dark:
        fail(f"{name}: output 3's lamp did not go off with the pulse (board {off_at_board}, lamp {dark})")
    else:
        timings["pulse end"] = dark - off_at_board

    # The answer goes once the state has shown the pulse; the card says how long the pulse is.
    if not wait_until(lambda: text_of(driver, "answer3") == "", limit=ANSWER_MS / 1000 + PATIENCE_S):
        fail(f"{name}: trigger 3's answer stayed: {text_of(driver, 'answer3')!r}")
    about = text_of(driver, "trigger3").replace("\n", " ")
    if "outputs' own pulse" not in about or f"{PULSE_MS} ms" not in about:
        fail(f"{name}: trigger 3's card does not give its outputs' pulse time: {about!r}")

    check_running_triggers(driver, name, board)
    check_controls(driver, name, board)
    check_logbook(driver, name, socket)

    # An input and the analog values: set at the board, shown within the poll period + 300 ms.
    board.command("in 0 0x10 200 50 11 12")
    set_at = time.monotonic()
    shown = wait_until(lambda: lamp_on(driver, "input1") and time.monotonic())
    if not shown:
        fail(f"{name}: input 1 never showed")
    else:
        timings["input"] = shown - set_at
    if wait_until(lambda: driver.find_element(By.ID, "analog1-value").text == "200"
                  and driver.find_element(By.ID, "counter2").text == "12") is None:
        fail(f"{name}: the analog input or the counter did not show")

    # The server out of reach (its socket moved away), then back: the buttons wait for it.
    os.rename(socket, socket + ".away")
    try:
        if not wait_until(lambda: status(driver)[1] and "cannot be reached" in status(driver)[0]):
            fail(f"{name}: the page did not say that the server cannot be reached: {status(driver)}")
        if buttons_enabled(driver) is not False:
            fail(f"{name}: the buttons stay enabled while the server cannot be reached")
        if not driver.find_element(By.ID, "readings-age").is_displayed():
            fail(f"{name}: the readings are not marked as old while the server cannot be reached")
    finally:
        os.rename(socket + ".away", socket)
    if not wait_until(lambda: not status(driver)[1] and status(driver)[0].startswith("Connected")):
        fail(f"{name}: the page did not recover: {status(driver)}")
    if not wait_until(lambda: buttons_enabled(driver)):
        fail(f"{name}: the buttons stay disabled after the server came back")
    board.command("in 0 0 0 0 0 0")
    wait_until(lambda: not lamp_on(driver, "input1"))

    check_status_announcements(driver, name)
    check_board_away(driver, name, base, board)
    check_banner_in_sight(driver, name, base, board)
    check_phone(driver, name, base, board)
    check_redirect(driver, name, base)
    check_links(driver, name, base, board)
    check_other_site(driver, name, port, board, other_port)
    check_rebinding(driver, name, port, board)
    check_framing(driver, name, port, board, other_port)
    check_policy(driver, name, base)


def check_running_triggers(driver, name, board):
    """Trigger 1 pulses inverted output 1 for 6 s; trigger 2 stays on and shares its group A.
    The lamps say whether an output is switched on (the line is secondary), a running trigger's
    card says so with its time left, and its button releases it (number * 10) instead of meeting
    its own busy group; another trigger of the group gets the error, which goes after a while."""
    legend = text_of(driver, "legend")
    if "switched on" not in legend or "inverted" not in legend:
        fail(f"{name}: the lamps' legend is {legend!r}")
    detail = driver.find_element(By.CSS_SELECTOR, "#output1 .detail").text
    if lamp_on(driver, "output1") or "line high" not in detail or "inverted" not in detail:
        fail(f"{name}: inverted output 1 at rest shows lamp {lamp_on(driver, 'output1')}, {detail!r}")
    if (board.outputs_after(0) or [None])[-1] != REST:
        fail(f"{name}: inverted output 1's line is not high at rest: {board.outputs_after(0)[-3:]}")
    if f"pulse {LONG_PULSE_MS} ms" not in text_of(driver, "trigger1"):
        fail(f"{name}: trigger 1's card does not give its pulse: {text_of(driver, 'trigger1')!r}")

    start = len(board.reports())
    driver.find_element(By.ID, "pulse1").click()
    if not wait_until(lambda: any(not o & 1 for o in board.outputs_after(start))):
        fail(f"{name}: trigger 1 did not clear inverted output 1's line")
        return
    if not wait_until(lambda: lamp_on(driver, "output1")
                      and "line low" in driver.find_element(By.CSS_SELECTOR, "#output1 .detail").text):
        fail(f"{name}: switched on, inverted output 1 does not show a lit lamp with its line low")
    if not wait_until(lambda: text_of(driver, "pulse1") == "Release 1"
                      and text_of(driver, "trigger-state1").startswith("on")):
        fail(f"{name}: running trigger 1 shows {text_of(driver, 'trigger-state1')!r}, "
             f"button {text_of(driver, 'pulse1')!r}")
    document = state_document(driver) or {}
    if "left_ms" in (document.get("triggers") or [{}])[0]:
        # The time left counts down from the pulse's length.
        def left():
            words = text_of(driver, "trigger-state1").split()
            return float(words[2]) if len(words) > 3 and words[3] == "s" else None
        first = wait_until(left)
        later = wait_until(lambda: (left() or 99) < (first or 0) and left())
        if not first or first > LONG_PULSE_MS / 1000 or not later:
            fail(f"{name}: trigger 1's time left is {first}, then {later}: {text_of(driver, 'trigger-state1')!r}")

    # Trigger 2 shares group A: its press meets the busy group, and that answer goes by itself.
    busy_start = time.monotonic()
    driver.find_element(By.ID, "pulse2").click()
    if not wait_until(lambda: text_of(driver, "answer2") == "OUTPUT GROUP BUSY"):
        fail(f"{name}: trigger 2 in trigger 1's busy group answered {text_of(driver, 'answer2')!r}")
    # The running trigger's own button releases it.
    driver.find_element(By.ID, "pulse1").click()
    if not wait_until(lambda: text_of(driver, "answer1") == "OKAY 10"):
        fail(f"{name}: trigger 1's button answered {text_of(driver, 'answer1')!r} while it ran")
    if not wait_until(lambda: (board.outputs_after(start) or [0])[-1] == REST and not lamp_on(driver, "output1")
                      and text_of(driver, "pulse1") == "Trigger 1"):
        fail(f"{name}: trigger 1's release did not end its pulse")
    if not wait_until(lambda: text_of(driver, "answer2") == "", limit=ANSWER_MS / 1000 + PATIENCE_S):
        fail(f"{name}: the busy group's answer never went")
    else:
        # An answer the state cannot settle stays its few seconds.
        seen = time.monotonic() - busy_start
        if seen < ANSWER_MS / 1000 - 0.5:
            fail(f"{name}: the busy group's answer went after {seen:.1f} s")
    if not wait_until(lambda: text_of(driver, "answer1") == "", limit=ANSWER_MS / 1000 + PATIENCE_S):
        fail(f"{name}: the release's answer never went")

    # Trigger 2 stays on until released; the keyboard alone releases it.
    driver.find_element(By.ID, "pulse2").click()
    if not wait_until(lambda: lamp_on(driver, "output2") and text_of(driver, "pulse2") == "Release 2"):
        fail(f"{name}: trigger 2 did not switch output 2 on")
    if text_of(driver, "trigger-state2") not in ("on · until released", "on"):
        fail(f"{name}: trigger 2, on until released, shows {text_of(driver, 'trigger-state2')!r}")
    if "stays on until released" not in text_of(driver, "trigger2"):
        fail(f"{name}: trigger 2's card does not say that it stays on: {text_of(driver, 'trigger2')!r}")
    driver.find_element(By.ID, "pulse2").send_keys(Keys.ENTER)
    if not wait_until(lambda: not lamp_on(driver, "output2") and text_of(driver, "answer2") == "OKAY 20"):
        fail(f"{name}: the release, pressed with Enter, answered {text_of(driver, 'answer2')!r}")
    wait_all_off(board)


def logbook_rows(driver):
    """The logbook's entries as [time, what, outcome, who]."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#logbook-entries li')].map((item) => "
        "['.when', '.what', '.outcome', '.who'].map((part) => item.querySelector(part).textContent))")


def check_logbook(driver, name, socket_path):
    """The logbook shows the page's own click as the web server passed it on, and a hostile name
    that a local client claims as plain text: nothing in it becomes markup."""
    def clicked():
        return [row for row in logbook_rows(driver)
                if row[1] == "trigger 3" and row[2] == "done"
                and row[3].startswith("by web client from 127.0.0.1, said by uid ")] or None
    if not wait_until(clicked):
        fail(f"{name}: the logbook does not show the click on trigger 3: {logbook_rows(driver)}")
    hostile = "<img id=\"logbook-injected\" src=\"x\" onerror=\"document.title='pwned'\">\x1b[2J"
    with sockets.socket(sockets.AF_UNIX, sockets.SOCK_SEQPACKET) as client:
        client.settimeout(PATIENCE_S)
        client.connect(socket_path)
        client.send(b"0\0by web 192.0.2.9 " + hostile.encode() + b"\0")
        reply = client.recv(64)
    if reply != b"-1\0":
        fail(f"{name}: the claimed request was answered {reply!r}")

    def shown():
        return [row for row in logbook_rows(driver) if row[1] == 'request "0"'] or None
    rows = wait_until(shown)
    if not rows:
        fail(f"{name}: the logbook does not show the claimed request: {logbook_rows(driver)}")
        return
    who = rows[0][3]
    if not who.startswith('by web user "<img id=\\"logbook-injected\\"') or "said by uid 0 (root)" not in who:
        fail(f"{name}: the logbook shows the claim as {who!r}")
    if driver.find_elements(By.ID, "logbook-injected") or driver.title == "pwned":
        fail(f"{name}: a name in the logbook became markup")


def final_answer(driver, element_id):
    """The first answer in `element_id` after the one that says it is being sent."""
    return wait_until(lambda: (lambda text: text if text and not text.startswith("Sending") else None)(
        text_of(driver, element_id)))


def check_controls(driver, name, board):
    """The analog outputs and the counters' resets reach the board, each with its answer."""
    # A value the output does not have yet, so that the board gets a report.
    value = 78 if text_of(driver, "analog-out1") == "77" else 77
    start = len(board.reports())
    number = driver.find_element(By.ID, "analog-number1")
    number.clear()
    number.send_keys(str(value))
    driver.find_element(By.ID, "analog-set1").click()
    answer = final_answer(driver, "analog-answer1")
    if answer != f"OKAY analog 1 {value}":
        fail(f"{name}: setting analog output 1 to {value} answered {answer!r}")
    if not wait_until(lambda: any(a == value for a, _ in board.analog_after(start))):
        fail(f"{name}: analog output 1 never reached {value} at the board: {board.analog_after(start)}")
    if not wait_until(lambda: text_of(driver, "analog-out1") == str(value)):
        fail(f"{name}: analog output 1 shows {text_of(driver, 'analog-out1')!r}")
    analog1 = value
    # The slider, moved with the keyboard, sets the number that Set sends.
    slider = driver.find_element(By.ID, "analog-slider2")
    value = int(slider.get_attribute("value"))
    slider.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
    target = min(value + 3, 255)
    if driver.find_element(By.ID, "analog-number2").get_attribute("value") != str(target):
        fail(f"{name}: the slider did not move the number to {target}")
    driver.find_element(By.ID, "analog-set2").click()
    if not wait_until(lambda: any(b == target for _, b in board.analog_after(start))):
        fail(f"{name}: analog output 2 never reached {target} at the board")
    # Out of range: refused on the page, nothing sent.
    number.clear()
    number.send_keys("256")
    # Every output report carries both analog values (a pulse that ends sends one too): what
    # must not come is one with another value for output 1.
    sent = settled_length(board)
    driver.find_element(By.ID, "analog-set1").click()
    if "0 to 255" not in text_of(driver, "analog-answer1"):
        fail(f"{name}: 256 for analog output 1 answered {text_of(driver, 'analog-answer1')!r}")
    time.sleep(0.5)
    changed = [pair for pair in board.analog_after(sent) if pair[0] != analog1]
    if changed:
        fail(f"{name}: 256 for analog output 1 changed the board: {changed}")

    board.command("in 0 0 0 0 11 12")
    if not wait_until(lambda: text_of(driver, "counter1") == "11" and text_of(driver, "counter2") == "12"):
        fail(f"{name}: the counters did not show 11 and 12")
    start = len(board.reports())
    driver.find_element(By.ID, "reset2").click()
    answer = final_answer(driver, "reset-answer2")
    if answer != "OKAY reset 2":
        fail(f"{name}: the reset of counter 2 answered {answer!r}")
    if not wait_until(lambda: 4 in board.commands_after(start) and text_of(driver, "counter2") == "0"):
        fail(f"{name}: counter 2 was not reset at the board ({board.commands_after(start)}): "
             f"{text_of(driver, 'counter2')!r}")
    if 3 in board.commands_after(start) or text_of(driver, "counter1") != "11":
        fail(f"{name}: the reset of counter 2 reset counter 1")
    if not wait_until(lambda: text_of(driver, "reset-answer2") == "", limit=ANSWER_MS / 1000 + PATIENCE_S):
        fail(f"{name}: the reset's answer never went")


def check_phone(driver, name, base, board):
    """At 360 px: nothing wider than the screen, no word or phrase broken over two lines, and
    the inputs above the triggers and within the first screen, with a trigger running."""
    driver.set_window_size(360, 740)
    driver.get(base + "/quarn/index.html")
    try:
        if not wait_until(lambda: status(driver)[0].startswith("Connected")):
            fail(f"{name}: the page did not connect at 360 px")
            return
        driver.find_element(By.ID, "pulse2").click()
        wait_until(lambda: text_of(driver, "pulse2") == "Release 2" and text_of(driver, "answer2"))
        found = driver.execute_script("""
            const width = window.innerWidth;
            const wide = [...document.querySelectorAll('body *')].filter((e) => {
                const r = e.getBoundingClientRect();
                return r.width > 0 && (r.right > width + 0.5 || r.left < -0.5);
            }).map((e) => e.id || e.className || e.tagName);
            // A word (or a piece that must stay whole) whose text lies on more than one line.
            const lines = (range) => {
                const rects = [...range.getClientRects()].filter((r) => r.width > 0)
                    .sort((a, b) => a.top - b.top);
                let count = 0, bottom = -Infinity;
                for (const r of rects) {
                    if (r.top >= bottom - 1) ++count;  // below every box so far: a new line
                    bottom = Math.max(bottom, r.bottom);
                }
                return count;
            };
            const broken = [];
            const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
            for (let node = walker.nextNode(); node; node = walker.nextNode()) {
                for (const match of node.data.matchAll(/\S+/g)) {
                    const range = document.createRange();
                    range.setStart(node, match.index);
                    range.setEnd(node, match.index + match[0].length);
                    if (lines(range) > 1) broken.push(match[0]);
                }
            }
            for (const e of document.querySelectorAll('.unit, .name, .state, button, label, dt')) {
                if (e.offsetParent === null) continue;
                const range = document.createRange();
                range.selectNodeContents(e);
                if (lines(range) > 1) broken.push(e.textContent);
            }
            const top = (id) => document.getElementById(id).getBoundingClientRect().top;
            return {overflow: document.documentElement.scrollWidth - width, wide, broken,
                    inputs: top('inputs-section'), triggers: top('triggers-section'),
                    height: window.innerHeight, units: document.querySelectorAll('.unit').length};
        """)
        if found["overflow"] > 0 or found["wide"]:
            fail(f"{name}: at 360 px the page is {found['overflow']} px too wide: {found['wide'][:5]}")
        if found["broken"]:
            fail(f"{name}: at 360 px these break over two lines: {found['broken'][:8]}")
        if found["units"] < 8 * 4:
            fail(f"{name}: the page has only {found['units']} pieces of text kept whole")
        if not found["inputs"] < found["triggers"] or found["inputs"] > found["height"] * 0.9:
            fail(f"{name}: at 360 px the inputs start at {found['inputs']:.0f} px, the triggers at "
                 f"{found['triggers']:.0f} px, the screen is {found['height']} px")
    finally:
        if text_of(driver, "pulse2") == "Release 2":
            driver.find_element(By.ID, "pulse2").click()
            wait_until(lambda: not lamp_on(driver, "output2"))
        driver.set_window_size(1280, 900)


def check_redirect(driver, name, base):
    """/quarn without its slash leads to the page."""
    driver.get(base + "/quarn")
    if not wait_until(lambda: driver.current_url == base + "/quarn/" and status(driver)[0].startswith("Connected")):
        fail(f"{name}: /quarn led to {driver.current_url} ({status(driver)[0]!r})")


def check_board_away(driver, name, base, board):
    """The board unplugged: the page says so, marks its readings as old and offers no button;
    a command meanwhile switches nothing and says why. Back again, all is as before."""
    driver.get(base + "/quarn/index.html")
    wait_until(lambda: status(driver)[0].startswith("Connected"))
    board.command("in 0 0x20 120 30 5 6")  # 0x20: input 2
    if not wait_until(lambda: lamp_on(driver, "input2")
                      and driver.find_element(By.ID, "analog1-value").text == "120"):
        fail(f"{name}: the readings before the unplug did not show")
    board.command("unplug 0")
    try:
        away = wait_until(lambda: "not connected" in status(driver)[0])
        if not away:
            fail(f"{name}: the page does not show the unplugged board: {status(driver)}")
            return
        if "away" not in driver.find_element(By.ID, "status").get_attribute("class").split():
            fail(f"{name}: the unplugged board's status is not marked")
        if not wait_until(lambda: buttons_enabled(driver) is False):
            fail(f"{name}: the buttons stay enabled while the board is unplugged")
        age = driver.find_element(By.ID, "readings-age")
        if not age.is_displayed() or not age.text.startswith("Old readings"):
            fail(f"{name}: the readings are not marked as old: {age.text!r}")
        if "old" not in driver.find_element(By.ID, "inputs-section").get_attribute("class").split():
            fail(f"{name}: the inputs section is not marked as old")
        shown = (lamp_on(driver, "input2"), driver.find_element(By.ID, "analog1-value").text)
        if shown != (True, "120"):
            fail(f"{name}: the last readings are not shown while the board is away: input 2, analog 1 {shown}")
        # What a script on the page (or a button pressed just before) gets meanwhile.
        start = len(board.reports())
        answer = driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('../cgi-bin/quarnweb?3', {headers: {'X-Quarn': '1'}})"
            ".then((r) => r.text()).then(done, (e) => done(String(e)));")
        if "BOARD NOT CONNECTED" not in answer:
            fail(f"{name}: a command while the board is away answered {answer!r}")
    finally:
        board.command("plug 0")
    if not wait_until(lambda: status(driver)[0].startswith("Connected")):
        fail(f"{name}: the page did not show the board back: {status(driver)}")
    if not wait_until(lambda: buttons_enabled(driver)):
        fail(f"{name}: the buttons stay disabled after the board came back")
    if driver.find_element(By.ID, "readings-age").is_displayed():
        fail(f"{name}: the readings are still marked as old after the board came back")
    time.sleep(0.5)
    if switched_outputs(board, start, 4):
        fail(f"{name}: the command sent while the board was away switched output 3 later")
    board.command("in 0 0 0 0 0 0")
    wait_until(lambda: not lamp_on(driver, "input2"))


def check_links(driver, name, base, board):
    """Plain ?N links on a page of the board's own site work; the same URL typed into the
    address bar over plain http carries nothing that shows where it comes from, and is refused."""
    wait_all_off(board)
    start = len(board.reports())
    driver.get(base + "/links.html")
    driver.find_element(By.ID, "pulse3").click()
    if not wait_until(lambda: body_text(driver) == "OKAY 3"):
        fail(f"{name}: a link on the site's own page answered {body_text(driver)!r}")
    if not wait_until(lambda: switched_outputs(board, start, 4)):
        fail(f"{name}: a link on the site's own page did not switch output 3")
    driver.back()
    driver.find_element(By.ID, "release3").click()
    if not wait_until(lambda: body_text(driver) == "OKAY 30"):
        fail(f"{name}: the release link answered {body_text(driver)!r}")
    wait_all_off(board)

    start = len(board.reports())
    driver.get(base + "/cgi-bin/quarnweb?4")
    if body_text(driver) != "REQUEST OF UNKNOWN ORIGIN REFUSED":
        fail(f"{name}: a typed URL over plain http answered {body_text(driver)!r}")
    time.sleep(0.5)
    if switched_outputs(board, start, 8):
        fail(f"{name}: a typed URL over plain http switched output 4")


# Another site's ways in, one trigger each: trigger N switches output N (factory settings).
ATTACKS = (("image", 4), ("image-noreferrer", 5), ("fetch", 6), ("post", 7), ("post-noreferrer", 8))


def run_attack_page(driver, name, address):
    driver.get(address)
    if not wait_until(lambda: driver.find_element(By.ID, "done").text == "done"):
        fail(f"{name}: the attacking page did not finish: {address}")
    return [item.text for item in driver.find_elements(By.CSS_SELECTOR, "#results li")]


def check_other_site(driver, name, port, board, other_port):
    """A page on http://evil.test (another port, another site) loads the command URLs every way
    a page can. Nothing switches; the same page against a mapping without the checks (/open/)
    switches every one, so each way does reach the web server."""
    other = f"http://evil.test:{other_port}/"
    for path, guarded in (("/cgi-bin/quarnweb", True), ("/open/quarnweb", False)):
        wait_all_off(board)
        start = len(board.reports())
        # Guarded, also a fetch with the board page's header: its CORS preflight must fail.
        attacks = ATTACKS + ((("read", 3),) if guarded else ())
        query = urllib.parse.urlencode([(kind, f"http://board.test:{port}{path}?{trigger}")
                                        for kind, trigger in attacks])
        results = run_attack_page(driver, name, other + "?" + query)
        if guarded:
            time.sleep(1)
            switched = switched_outputs(board, start, 0b11111100)
            if switched:
                fail(f"{name}: a page on another site switched outputs: {switched}")
            if len(results) != 1 or "failed" not in results[0]:
                fail(f"{name}: another site's fetch with the page's header got {results}")
            continue
        for kind, trigger in ATTACKS:
            if not wait_until(lambda: switched_outputs(board, start, 1 << (trigger - 1))):
                fail(f"{name}: the control without checks: {kind} did not switch output {trigger}")


def check_rebinding(driver, name, port, board):
    """A page under evil.test, a name pointed at the board's machine (DNS rebinding): to the
    browser quarnweb is then the page's own origin, so it sends the board page's header and reads
    the answers. The host list refuses the name: nothing switches and the state stays unread.
    The same page against /open/, which lists every name, switches and reads."""
    rebound = f"http://evil.test:{port}/evil/index.html"
    for path, guarded in (("/cgi-bin/quarnweb", True), ("/open/quarnweb", False)):
        wait_all_off(board)
        start = len(board.reports())
        results = run_attack_page(driver, name, rebound + "?" + urllib.parse.urlencode(
            [("read", f"{path}?5"), ("read", f"{path}?state")]))
        time.sleep(0.5)
        switched = switched_outputs(board, start, 16)
        if guarded:
            if len(results) != 2 or not all(": 403 HOST NAME NOT ALLOWED" in r for r in results):
                fail(f"{name}: under a rebound name quarnweb answered {results}")
            if switched:
                fail(f"{name}: a page under a rebound name switched output 5: {switched}")
        elif not switched or not any("OKAY 5" in r for r in results) or not any('"outputs"' in r for r in results):
            fail(f"{name}: the control without checks: the rebound page got {results}, switched {switched}")


def check_refused(driver, name, base, board):
    """Under a server whose operator refuses the analog and counter requests the page says so and
    offers neither, while the triggers stay; the requests themselves are refused, nothing changes."""
    driver.get(base + "/quarn/index.html")
    if not wait_until(lambda: status(driver)[0].startswith("Connected")):
        fail(f"{name}: the page never connected: {status(driver)}")
        return
    if not wait_until(lambda: driver.find_element(By.ID, "controls-note").is_displayed()):
        fail(f"{name}: the page does not say that the operator turned the controls off")
    controls = driver.find_elements(By.CSS_SELECTOR, ".control")
    if len(controls) != 8 or any(c.is_enabled() for c in controls):
        fail(f"{name}: of {len(controls)} analog and counter controls some are enabled")
    if not all(b.is_enabled() for b in driver.find_elements(By.CSS_SELECTOR, "#triggers button")):
        fail(f"{name}: the trigger buttons went with the analog and counter controls")
    board.command("in 0 0 0 0 9 9")
    wait_until(lambda: text_of(driver, "counter1") == "9")
    start = len(board.reports())
    for query in ("analog+1+5", "reset+1"):
        answer = driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            f"fetch('../cgi-bin/quarnweb?{query}', {{headers: {{'X-Quarn': '1'}}}})"
            ".then((r) => r.text()).then(done, (e) => done(String(e)));")
        if "REFUSED BY OPERATOR" not in answer:
            fail(f"{name}: {query} under the operator's refusal answered {answer!r}")
    time.sleep(0.5)
    if board.analog_after(start) or 3 in board.commands_after(start) or text_of(driver, "counter1") != "9":
        fail(f"{name}: a refused request changed the board: {board.reports()[start:]}")


def command_answer(driver, button, answer_id):
    """Presses a button of the page and returns the answer it shows."""
    driver.find_element(By.ID, button).click()
    return final_answer(driver, answer_id)


def check_level(driver, name, port, board, level, users, dialog):
    """The page over https under one of the two levels. "everyone": the page switches and no
    name is asked for. "named": the page and its state are open to all; a switch gets the web
    server's challenge, and with the login cancelled or a wrong password the page says "NOT
    ALLOWED TO SWITCH" and nothing is switched; with the right name and password the page's
    trigger, release, analog and reset controls all work, asked for once."""
    base = f"https://board.test:{port}"
    user, password = users.split(":", 1)

    def open_page():
        dialog.answer_with()
        driver.get(base + "/quarn/index.html")
        if not wait_until(lambda: status(driver)[0].startswith("Connected") and buttons_enabled(driver)):
            fail(f"{name} {level}: the page did not connect over https: {status(driver)}")
            return False
        if dialog.challenges:
            fail(f"{name} {level}: looking at the page asked for a name and password")
        return True

    if level == "named":
        for label, answers in (("cancelled", ()), ("a wrong password", (f"{user}:wrong-{password}",))):
            wait_all_off(board)
            start = len(board.reports())
            if not open_page():
                return
            dialog.answer_with(*answers)
            answer = command_answer(driver, "pulse3", "answer3")
            if not answer or "NOT ALLOWED TO SWITCH" not in answer or not dialog.challenges:
                fail(f"{name} named, login {label}: trigger 3 answered {answer!r} "
                     f"after {dialog.challenges} challenges")
            time.sleep(0.5)
            if switched_outputs(board, start, 0xff & ~REST):
                fail(f"{name} named, login {label}: trigger 3 switched {board.outputs_after(start)}")
    wait_all_off(board)
    start = len(board.reports())
    if not open_page():
        return
    dialog.answer_with(users)
    answer = command_answer(driver, "pulse3", "answer3")
    if answer != "OKAY 3" or not wait_until(lambda: switched_outputs(board, start, 4)):
        fail(f"{name} {level}: the user's trigger 3 answered {answer!r}, board {board.outputs_after(start)}")
    asked = dialog.challenges
    if asked != (1 if level == "named" else 0):
        fail(f"{name} {level}: the first switch asked for the name and password {asked} times")
    if level == "named":
        check_controls(driver, f"{name} named", board)
        driver.find_element(By.ID, "pulse2").click()
        if not wait_until(lambda: text_of(driver, "pulse2") == "Release 2"):
            fail(f"{name} named: trigger 2 did not switch on for the user")
        if command_answer(driver, "pulse2", "answer2") != "OKAY 20":
            fail(f"{name} named: the user's release of trigger 2 answered {text_of(driver, 'answer2')!r}")
        if dialog.challenges != asked:
            fail(f"{name} named: the browser was asked again after the first switch")
    wait_all_off(board)


def check_rules(driver, name, base, board):
    """Under quarnd with rules the page lists them; a firing shows its count, time and outcome,
    a refused one marked as such."""
    driver.get(base + "/quarn/index.html")
    if not wait_until(lambda: driver.find_element(By.ID, "rules-section").is_displayed()):
        fail(f"{name}: the page shows no rules")
        return
    rows = lambda: [row.text for row in driver.find_elements(By.CSS_SELECTOR, "#rules li")]
    if len(rows()) != 2 or "not fired yet" not in rows()[0]:
        fail(f"{name}: the rules read {rows()}")
    board.command("in 0 0 0 0 0 0")
    time.sleep(0.5)
    board.command("in 0 16 210 0 0 0")
    if not wait_until(lambda: "fired 1×" in rows()[0] and "done" in rows()[0] and "fired 1×" in rows()[1]):
        fail(f"{name}: after the firings the rules read {rows()}")
    refused = driver.find_elements(By.CSS_SELECTOR, "#rules li.refused")
    if len(refused) != 1 or "refused: the operator refuses client controls" not in refused[0].text:
        fail(f"{name}: the refused rule is not marked: {rows()}")
    board.command("in 0 0 0 0 0 0")


def check_names(driver, name, base):
    """The names beside the settings appear under their numbers, as text, and no other."""
    driver.get(base + "/quarn/index.html")
    wait_until(lambda: driver.find_elements(By.ID, "name-outputs3"))
    expected = {"name-outputs3": 'Pump "P1" & co', "name-inputs2": "Front door", "name-analog_in1": "Tank level",
                "name-counters2": "Water meter", "name-analog_out1": "Fan", "name-triggers3": "Garden"}
    for element_id, text in expected.items():
        found = driver.find_elements(By.ID, element_id)
        if not found or found[0].text != text:
            fail(f"{name}: {element_id} shows {found[0].text if found else None!r}, not {text!r}")
    given = driver.execute_script("return [...document.querySelectorAll('.given')].map((e) => e.id)")
    if sorted(given) != sorted(expected):
        fail(f"{name}: names shown at {given}")
    if driver.find_elements(By.CSS_SELECTOR, "main img"):
        fail(f"{name}: a name became markup")


def check_history(driver, name, base, board, folder):
    """The charts draw the page's own samples and keep them across a reload; pictures at 1280 and 360 px."""
    driver.set_window_size(1280, 1000)
    driver.get(base + "/quarn/index.html")
    driver.execute_script("sessionStorage.clear()")
    driver.get(base + "/quarn/index.html")
    for line in ("in 0 0x31 40 200 3 9", "in 0 0x31 120 150 6 12", "in 0 0x31 230 90 9 15"):
        board.command(line)
        time.sleep(1.2)
    driver.find_element(By.ID, "pulse3").click()
    time.sleep(1.5)
    count = "return document.querySelectorAll('#history polyline').length"
    points = ("return [...document.querySelectorAll('#history polyline')]"
              ".reduce((n, p) => n + p.getAttribute('points').split(' ').length, 0)")
    if not wait_until(lambda: driver.execute_script(count) >= 4):
        fail(f"{name}: the charts drew {driver.execute_script(count)} lines, not the four")
    before = driver.execute_script(points)
    kept = driver.execute_script("return JSON.parse(sessionStorage.getItem('quarn-history') || '[]').length")
    if kept < 10:
        fail(f"{name}: only {kept} samples kept for a reload")
    if not driver.find_elements(By.CSS_SELECTOR, "#history rect"):
        fail(f"{name}: output 3's pulse is not drawn")
    driver.refresh()
    # The first drawing after the reload holds the samples from before it.
    wait_until(lambda: driver.execute_script(count) >= 4)
    after = driver.execute_script(points)
    if after < min(before, kept) * 0.8:
        fail(f"{name}: after a reload the charts hold {after} points, before it {before}")
    for picture, width in (("page-history-desktop.png", 1280), ("page-history-phone.png", 360)):
        driver.set_window_size(width, 1000)
        time.sleep(1.2)  # drawn again at the new width
        driver.execute_script("document.getElementById('history-section').scrollIntoView()")
        time.sleep(0.3)
        overflow = driver.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
        if overflow > 0:
            fail(f"{name}: with the charts the page is {overflow} px wider than {width} px")
        if folder:
            driver.save_screenshot(os.path.join(folder, picture))
    driver.set_window_size(1280, 1000)
    board.command("in 0 0 0 0 0 0")


def save_whole_page(driver, path, before_shot):
    """The page from its top to its end at the window's width, as one screen that tall shows it (the
    banner at the top, no scroll bar); `before_shot` runs once the page has its size."""
    width = driver.execute_script("return window.innerWidth")
    page_height = lambda: driver.execute_script("return document.documentElement.scrollHeight")
    fit = lambda height: driver.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride", {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    try:
        for _ in range(3):  # without the scroll bar the page is wider, so a little shorter
            height = page_height()
            fit(height)
            time.sleep(1.2)  # the charts drawn again at the new size
            if page_height() == height:
                break
        before_shot()
        if page_height() != height:
            fit(page_height())
        driver.save_screenshot(path)
    finally:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def screenshots(driver, base, board, folder):
    """The whole page at desktop and phone width: names, lamps, triggers, the logbook, the charts
    and the rules list, the server's rule fired by input 5."""
    board.command("in 0 0x31 180 60 42 7")
    driver.get(base + "/quarn/index.html")
    wait_until(lambda: lamp_on(driver, "input1"))
    rules = lambda: [row.text for row in driver.find_elements(By.CSS_SELECTOR, "#rules li")]
    board.command("in 0 0xb1 180 60 42 7")  # input 5 rises: the rule pulses trigger 4
    if not wait_until(lambda: any("fired 1×" in row and "done" in row for row in rules())):
        fail(f"screenshots: the rule did not fire: {rules()}")
    driver.find_element(By.ID, "pulse2").click()  # a running trigger, on until released
    wait_until(lambda: lamp_on(driver, "output2"))
    def pulse_three():
        wait_until(lambda: text_of(driver, "pulse3") == "Trigger 3")  # the last pulse has ended
        driver.find_element(By.ID, "pulse3").click()  # a lamp that is on, and an answer
        wait_until(lambda: lamp_on(driver, "output3"))

    for name, width in (("page-desktop.png", 1280), ("page-phone.png", 360)):
        driver.set_window_size(width, 1000)
        if not wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, "#logbook-entries li")):
            fail("screenshots: the logbook is empty")
        save_whole_page(driver, os.path.join(folder, name), pulse_three)
    driver.find_element(By.ID, "pulse2").click()
    wait_until(lambda: not lamp_on(driver, "output2"))
    driver.set_window_size(1280, 1000)
    board.command("unplug 0")
    try:
        if wait_until(lambda: "not connected" in status(driver)[0]):
            time.sleep(0.3)
            driver.save_screenshot(os.path.join(folder, "page-board-away.png"))
    finally:
        board.command("plug 0")
    wait_until(lambda: status(driver)[0].startswith("Connected"))
    driver.set_window_size(360, 800)
    overflow = driver.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
    if overflow > 0:
        fail(f"the page is {overflow} px wider than a 360 px phone")
    board.command("in 0 0 0 0 0 0")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", action="append", required=True, help="NAME=PORT")
    parser.add_argument("--other-port")
    parser.add_argument("--board", required=True)
    parser.add_argument("--trace", required=True)
    parser.add_argument("--socket")
    parser.add_argument("--screenshots")
    parser.add_argument("--profile", required=True)
    parser.add_argument("--refused", action="store_true",
                        help="the server refuses the analog and counter requests: check only that")
    parser.add_argument("--level", choices=("everyone", "named"),
                        help="the servers' ports are https ones under this level: check only that")
    parser.add_argument("--users", default="ann:ann-secret", help="the named user's NAME:PASSWORD")
    parser.add_argument("--rules", action="store_true", help="the server runs rules: check only their list")
    arguments = parser.parse_args()
    checks_all = not arguments.refused and not arguments.level and not arguments.rules
    if checks_all and not (arguments.other_port and arguments.socket and arguments.screenshots):
        parser.error("--other-port, --socket and --screenshots are needed")

    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1280,900",
                 "--user-data-dir=" + os.path.join(arguments.profile, "chromium-" + (arguments.level or "page")),
                 # The test's own certificate, made for this run.
                 "--ignore-certificate-errors",
                 # The names keep the port of each URL; every other name fails to resolve.
                 "--host-resolver-rules=MAP board.test 127.0.0.1, MAP evil.test 127.0.0.1, MAP * ~NOTFOUND"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH_POLICY})
    board = Board(arguments.board, arguments.trace)
    dialog = LoginDialog(driver) if arguments.level else None
    try:
        for entry in arguments.server:
            name, port = entry.split("=", 1)
            if arguments.refused:
                check_refused(driver, name, f"http://board.test:{port}", board)
                continue
            if arguments.level:
                check_level(driver, name, port, board, arguments.level, arguments.users, dialog)
                continue
            if arguments.rules:
                check_rules(driver, name, f"http://board.test:{port}", board)
                continue
            timings = {}
            check_names(driver, name, f"http://board.test:{port}")
            check_server(driver, name, port, board, arguments.socket, arguments.other_port, timings)
            print(f"{name}: " + ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in timings.items())
                  + f" (bound {BOUND_S * 1000:.0f} ms)")
            for what, seconds in timings.items():
                # A loaded machine may be late now and then; a page that misses by seconds is broken.
                if seconds > LATE_S:
                    fail(f"{name}: {what} took {seconds * 1000:.0f} ms")
                elif seconds > BOUND_S:
                    print(f"{name}: {what} took longer than the poll period + 300 ms", file=sys.stderr)
        first_port = arguments.server[0].split("=", 1)[1]
        if checks_all:
            check_history(driver, "history", f"http://board.test:{first_port}", board, arguments.screenshots)
            screenshots(driver, f"http://board.test:{first_port}", board, arguments.screenshots)
    finally:
        driver.quit()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
