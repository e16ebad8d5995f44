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
import os
import sys
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

POLL_MS = 200          # the server's input poll, as run_page.sh configures it
PULSE_MS = 1000        # trigger 3's pulse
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


def lamp_on(driver, item_id):
    return "on" in driver.find_element(By.ID, item_id).get_attribute("class").split()


def status(driver):
    element = driver.find_element(By.ID, "status")
    return element.text, "error" in element.get_attribute("class").split()


def buttons_enabled(driver):
    """True when every trigger button is enabled, False when all are disabled, else None."""
    states = {b.is_enabled() for b in driver.find_elements(By.CSS_SELECTOR, "#triggers button")}
    return states.pop() if len(states) == 1 else None


def body_text(driver):
    return driver.find_element(By.TAG_NAME, "body").text.strip()


def switched_outputs(board, start, mask):
    """The output bytes after line `start` of the trace that have any output of `mask` on."""
    return [o for o in board.outputs_after(start) if o & mask]


def wait_all_off(board):
    """Waits until the board's last output report has every output off; True when it has."""
    return wait_until(lambda: (board.outputs_after(0) or [0])[-1] == 0) is not None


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
    lit = wait_until(lambda: lamp_on(driver, "output3") and time.monotonic())
    if not at_board or not lit:
        fail(f"{name}: trigger 3's button did not switch output 3 (board {at_board}, lamp {lit})")
        return
    timings["output on"] = lit - at_board
    answer = wait_until(lambda: driver.find_element(By.ID, "answer3").text)
    if answer != "OKAY 3":
        fail(f"{name}: trigger 3's answer is {answer!r}")
    detail = driver.find_element(By.CSS_SELECTOR, "#output3 .detail").text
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

    # A second press while the trigger's group is busy shows the server's error text; the
    # keyboard alone releases it.
    driver.find_element(By.ID, "pulse3").click()
    wait_until(lambda: lamp_on(driver, "output3"))
    driver.find_element(By.ID, "pulse3").click()
    if wait_until(lambda: driver.find_element(By.ID, "answer3").text == "OUTPUT GROUP BUSY") is None:
        fail(f"{name}: a busy group's answer is {driver.find_element(By.ID, 'answer3').text!r}")
    driver.find_element(By.ID, "release3").send_keys(Keys.ENTER)
    if not wait_until(lambda: not lamp_on(driver, "output3")):
        fail(f"{name}: the release button, pressed with Enter, did not switch output 3 off")
    if driver.find_element(By.ID, "answer3").text != "OKAY 30":
        fail(f"{name}: the release's answer is {driver.find_element(By.ID, 'answer3').text!r}")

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

    check_board_away(driver, name, base, board)
    check_links(driver, name, base, board)
    check_other_site(driver, name, port, board, other_port)
    check_rebinding(driver, name, port, board)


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


def screenshots(driver, base, board, folder):
    board.command("in 0 0x31 180 60 42 7")
    driver.get(base + "/quarn/index.html")
    wait_until(lambda: lamp_on(driver, "input1"))
    for name, width, height in (("page-desktop.png", 1280, 1000), ("page-phone.png", 360, 1800)):
        driver.set_window_size(width, height)
        driver.find_element(By.ID, "pulse2").click()  # a lamp that is on, and an answer
        wait_until(lambda: lamp_on(driver, "output2"))
        time.sleep(0.3)
        driver.save_screenshot(os.path.join(folder, name))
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
    parser.add_argument("--other-port", required=True)
    parser.add_argument("--board", required=True)
    parser.add_argument("--trace", required=True)
    parser.add_argument("--socket", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--profile", required=True)
    arguments = parser.parse_args()

    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1280,900", "--user-data-dir=" + os.path.join(arguments.profile, "chromium-page"),
                 # The names keep the port of each URL; every other name fails to resolve.
                 "--host-resolver-rules=MAP board.test 127.0.0.1, MAP evil.test 127.0.0.1, MAP * ~NOTFOUND"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    board = Board(arguments.board, arguments.trace)
    try:
        for entry in arguments.server:
            name, port = entry.split("=", 1)
            timings = {}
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
        screenshots(driver, f"http://board.test:{first_port}", board, arguments.screenshots)
    finally:
        driver.quit()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
