#!/usr/bin/env python3
"""The visitor page in headless Chromium against the real site on loopback: a visitor starts a
conversation and writes, and sees the agent's typing notice and reply, which the agent sends
through the API, over the page's held poll.

Usage: visitor_page.py SITE_PROGRAM. Exits 77 (skipped) when Chromium, its driver or Selenium is
missing; the test command installs them."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

SKIP = 77
BOUND_S = 15


def skip(why):
    print("SKIP: " + why + " (scripts/deps.sh --test installs chromium, chromium-driver, python3-selenium)")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip("Selenium for Python is not installed")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if not CHROMIUM or not DRIVER:
    skip("chromium or chromedriver is not installed")


class Site:
    """korvanesti-site serving a database of its own; it watches its standard input, so it ends
    with this script however the script ends."""

    def __init__(self, program, folder):
        self.program = program
        self.db = os.path.join(folder, "site.db")
        self.files = os.path.join(folder, "files")
        self.key = self.run("add-agent", "agent", "--nickname", "小柯").strip()
        self.process = subprocess.Popen(
            [program, "serve", "--db", self.db, "--files", self.files, "--listen", "127.0.0.1:0", "--watch-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = None
        for line in self.process.stdout:
            found = re.search(r"http://127\.0\.0\.1:\d+", line)
            if found:
                self.url = found.group(0)
                break
        if not self.url:
            raise RuntimeError("the site did not start")

    def run(self, *args):
        return subprocess.run([self.program, *args, "--db", self.db], check=True, capture_output=True,
                              text=True, timeout=30).stdout

    def api(self, **fields):
        body = urllib.parse.urlencode(fields).encode()
        with urllib.request.urlopen(self.url + "/plugin.php?id=krvn_kf:api", body, timeout=BOUND_S) as reply:
            envelope = json.load(reply)
        if envelope.get("code") != 0:
            raise RuntimeError("the site refused %s: %s" % (fields.get("action"), envelope))
        return envelope.get("data", {})

    def poll(self):
        query = urllib.parse.urlencode({"id": "krvn_kf:api", "action": "agent_poll", "key": self.key})
        with urllib.request.urlopen(self.url + "/plugin.php?" + query, timeout=BOUND_S) as reply:
            return json.load(reply)["data"]

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                "--user-data-dir=" + profile):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    for made in ("HOME", "TMPDIR"):
        if os.environ.get(made):
            os.makedirs(os.environ[made], exist_ok=True)
    folder = tempfile.mkdtemp(prefix="visitor-page-")
    site = driver = None
    try:
        site = Site(sys.argv[1], folder)
        site.api(action="agent_status", key=site.key, work_status="1", greeting="")
        driver = browser(os.path.join(folder, "profile"))
        wait = WebDriverWait(driver, BOUND_S)
        driver.get(site.url + "/")
        driver.find_element(By.ID, "nameInput").send_keys("张先生")
        driver.find_element(By.ID, "startBtn").click()
        wait.until(lambda d: d.find_element(By.ID, "chat").is_displayed())
        driver.find_element(By.ID, "input").send_keys("你好，请问在吗")
        driver.find_element(By.ID, "sendBtn").click()
        wait.until(lambda d: "你好，请问在吗" in d.find_element(By.ID, "messages").text)

        # The visitor has written, so the session is the agent's now.
        sessions = wait.until(lambda d: site.poll()["sessions"])
        sid = str(sessions[0]["id"])
        wait.until(lambda d: "客服 小柯 为您服务" in d.find_element(By.ID, "status").text)
        site.api(action="agent_typing", key=site.key, session_id=sid, typing="1")
        wait.until(lambda d: d.find_element(By.ID, "typing").is_displayed())
        site.api(action="agent_send", key=site.key, session_id=sid, type="text", content="您好，我在，请讲")
        wait.until(lambda d: "您好，我在，请讲" in d.find_element(By.ID, "messages").text)
        # Sending ends the notice.
        wait.until(lambda d: not d.find_element(By.ID, "typing").is_displayed())

        # The page asked for its polls to be held, with the state the site had told it.
        polls = driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)"
            ".filter(n => n.includes('/visitor/poll'))")
        held = [p for p in polls if "wait_ms=20000" in p and re.search(r"[?&]sv=\d+", p)]
        check(held, "no held poll among the page's polls: %s" % polls)
        print("ok: %d polls, %d of them held" % (len(polls), len(held)))
        return 0
    finally:
        if driver:
            driver.quit()
        if site:
            site.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
