"""What the browser tests share: the real site on loopback, headless Chromium, and the run that
starts and stops both. Importing it exits 77 (skipped) when Chromium, its driver or Selenium is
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
    from selenium.webdriver.common.by import By  # noqa: F401 (for the tests)
    from selenium.webdriver.support.ui import WebDriverWait  # noqa: F401 (for the tests)
except ImportError:
    skip("Selenium for Python is not installed")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if not CHROMIUM or not DRIVER:
    skip("chromium or chromedriver is not installed")


class Site:
    """korvanesti-site serving a database of its own; it watches its standard input, so it ends
    with this script however the script ends."""

    def __init__(self, program, folder, *serve_options):
        self.program = program
        self.db = os.path.join(folder, "site.db")
        self.files = os.path.join(folder, "files")
        self.key = self.run("add-agent", "agent", "--nickname", "小柯").strip()
        self.process = subprocess.Popen(
            [program, "serve", "--db", self.db, "--files", self.files, "--listen", "127.0.0.1:0", "--watch-stdin",
             *serve_options],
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

    def poll(self, **query):
        """The agent's poll; with after, wait_ms and sv it is the held form. Waits at most
        BOUND_S for the answer."""
        query = urllib.parse.urlencode({"id": "krvn_kf:api", "action": "agent_poll", "key": self.key, **query})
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


def run(test, doc, *serve_options):
    """Runs test(site, driver) against a site started with serve_options and a fresh browser,
    then stops both and removes their folder. The site's program is the script's one argument."""
    if len(sys.argv) != 2:
        print(doc)
        return 2
    for made in ("HOME", "TMPDIR"):
        if os.environ.get(made):
            os.makedirs(os.environ[made], exist_ok=True)
    folder = tempfile.mkdtemp(prefix="visitor-page-")
    site = driver = None
    try:
        site = Site(sys.argv[1], folder, *serve_options)
        site.api(action="agent_status", key=site.key, work_status="1", greeting="")
        driver = browser(os.path.join(folder, "profile"))
        return test(site, driver)
    finally:
        if driver:
            driver.quit()
        if site:
            site.stop()
        shutil.rmtree(folder, ignore_errors=True)
