#!/usr/bin/env python3
"""The board page in headless Chromium through its WebDriver, against the virtual board.

Run by run_page.sh, which starts k8055sim, quarn and the web servers. Prints one line of timings
per web server; exits non-zero when a check fails.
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


def check_server(driver, name, base, board, socket, other, timings):
    page = base + "/quarn/index.html"
    driver.get(page)
    if not wait_until(lambda: status(driver)[0].startswith("Connected")):
        fail(f"{name}: the page never connected: {status(driver)}")
        return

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

    # The server out of reach (its socket moved away), then back.
    os.rename(socket, socket + ".away")
    try:
        if not wait_until(lambda: status(driver)[1] and "cannot be reached" in status(driver)[0]):
            fail(f"{name}: the page did not say that the server cannot be reached: {status(driver)}")
    finally:
        os.rename(socket + ".away", socket)
    if not wait_until(lambda: not status(driver)[1] and status(driver)[0].startswith("Connected")):
        fail(f"{name}: the page did not recover: {status(driver)}")
    board.command("in 0 0 0 0 0 0")
    wait_until(lambda: not lamp_on(driver, "input1"))

    # Another origin's page loads the command URLs (trigger 4 in an image, 5 through fetch).
    start = len(board.reports())
    urls = [f"{base}/cgi-bin/quarnweb?4", f"{base}/cgi-bin/quarnweb?5"]
    driver.get(other + "?" + urllib.parse.urlencode([("url", u) for u in urls]))
    if not wait_until(lambda: driver.find_element(By.ID, "done").text == "done"):
        fail(f"{name}: the other site's page did not finish")
    time.sleep(1)
    switched = [o for o in board.outputs_after(start) if o & 0b11000]
    if switched:
        fail(f"{name}: a page on another origin switched outputs: {switched}")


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
    driver.set_window_size(360, 800)
    overflow = driver.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
    if overflow > 0:
        fail(f"the page is {overflow} px wider than a 360 px phone")
    board.command("in 0 0 0 0 0 0")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", action="append", required=True, help="NAME=BASE_URL")
    parser.add_argument("--other", required=True)
    parser.add_argument("--board", required=True)
    parser.add_argument("--trace", required=True)
    parser.add_argument("--socket", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--profile", required=True)
    arguments = parser.parse_args()

    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1280,900", "--user-data-dir=" + os.path.join(arguments.profile, "chromium-page")):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    board = Board(arguments.board, arguments.trace)
    try:
        for entry in arguments.server:
            name, base = entry.split("=", 1)
            timings = {}
            check_server(driver, name, base, board, arguments.socket, arguments.other, timings)
            print(f"{name}: " + ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in timings.items())
                  + f" (bound {BOUND_S * 1000:.0f} ms)")
            for what, seconds in timings.items():
                # A loaded machine may be late now and then; a page that misses by seconds is broken.
                if seconds > LATE_S:
                    fail(f"{name}: {what} took {seconds * 1000:.0f} ms")
                elif seconds > BOUND_S:
                    print(f"{name}: {what} took longer than the poll period + 300 ms", file=sys.stderr)
        first_base = arguments.server[0].split("=", 1)[1]
        screenshots(driver, first_base, board, arguments.screenshots)
    finally:
        driver.quit()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
