#!/usr/bin/env python3
"""The visitor page in headless Chromium against the real site on loopback, seen from the agent's
held poll: the session arrives with what the page reported of where the visitor is, the
visitor's typing (without sending) wakes the poll with visitor.typing true, and once the notice
runs out (--typing-ms, short here) a held poll comes back with it false.

Usage: visitor_typing.py SITE_PROGRAM. Exits 77 (skipped) when Chromium, its driver or Selenium
is missing; the test command installs them."""
import concurrent.futures
import sys
import urllib.parse

sys.dont_write_bytecode = True  # the source tree stays as it is
from pagesite import BOUND_S, By, WebDriverWait, check, run

TYPING_MS = 1500
WAIT_MS = 20000
SHOP_PAGE = "https://shop.example/cup?color=red"
SHOP_TITLE = "保温杯 500ml"


def held(site, pool, answer):
    """The agent's held poll after `answer`, asked now on another thread."""
    return pool.submit(site.poll, after=answer["cursor"], wait_ms=WAIT_MS, sv=answer["sv"])


def answered(driver, path):
    """How many of the page's requests to `path` have had their answer."""
    return driver.execute_script(
        "return performance.getEntriesByType('resource').filter(e => e.name.includes(arguments[0])).length", path)


def visitor_of(answer):
    sessions = answer["sessions"]
    check(len(sessions) == 1, "the agent should have one session: %s" % sessions)
    return sessions[0]["visitor"]


def typing(site, driver):
    wait = WebDriverWait(driver, BOUND_S)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    try:
        first = site.poll()
        check(first["poll_wait_max_ms"] == WAIT_MS and not first["sessions"], "unexpected first poll: %s" % first)

        # The session reaches the agent while its poll is held, with the shop page it came from.
        assigned = held(site, pool, first)
        query = urllib.parse.urlencode({"page": SHOP_PAGE, "title": SHOP_TITLE})
        driver.get(site.url + "/?" + query)
        driver.find_element(By.ID, "nameInput").send_keys("张先生")
        driver.find_element(By.ID, "startBtn").click()
        wait.until(lambda d: d.find_element(By.ID, "chat").is_displayed())
        driver.find_element(By.ID, "input").send_keys("你好")
        # The page says the visitor types; that report is done before the message goes, so it
        # cannot arrive after the message has ended the notice.
        wait.until(lambda d: answered(d, "/visitor/typing") == 1)
        driver.find_element(By.ID, "sendBtn").click()
        answer = assigned.result(timeout=BOUND_S)
        visitor = visitor_of(answer)
        own = driver.execute_script(
            "return {language: navigator.language, screen: screen.width + 'x' + screen.height,"
            " time_zone: Intl.DateTimeFormat().resolvedOptions().timeZone,"
            " id: localStorage.getItem('krvn_visitor_id')}")
        for name, value in (("page_url", SHOP_PAGE), ("page_title", SHOP_TITLE), ("language", own["language"]),
                            ("screen", own["screen"]), ("time_zone", own["time_zone"])):
            check(visitor.get(name) == value, "visitor.%s is %r, the page has %r" % (name, visitor.get(name), value))
        check(visitor.get("device", "").startswith("Chrome"), "visitor.device: %r" % visitor.get("device"))
        check(visitor["typing"] is False, "typing before the visitor typed: %s" % visitor)

        # Typing without sending wakes the held poll.
        woken = held(site, pool, answer)
        driver.find_element(By.ID, "input").send_keys("我想问一下尺码")
        answer = woken.result(timeout=BOUND_S)
        check(visitor_of(answer)["typing"] is True, "the woken poll does not show the typing: %s" % answer)
        check(not answer["messages"], "nothing was sent: %s" % answer["messages"])

        # The notice runs out by itself, and the poll held after it comes back without it.
        answer = held(site, pool, answer).result(timeout=BOUND_S)
        check(visitor_of(answer)["typing"] is False, "the notice did not run out: %s" % answer)
        check(driver.find_element(By.ID, "input").get_attribute("value") == "我想问一下尺码",
              "the visitor's text should still be in the input")
        print("ok: the agent's held poll saw the page, the typing and its end")
        return 0
    finally:
        pool.shutdown(wait=False, cancel_futures=True)


if __name__ == "__main__":
    sys.exit(run(typing, __doc__, "--typing-ms", str(TYPING_MS)))
