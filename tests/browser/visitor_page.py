#!/usr/bin/env python3
"""The visitor page in headless Chromium against the real site on loopback: a visitor starts a
conversation and writes, and sees the agent's typing notice and reply, which the agent sends
through the API, over the page's held poll.

Usage: visitor_page.py SITE_PROGRAM. Exits 77 (skipped) when Chromium, its driver or Selenium is
missing; the test command installs them."""
import re
import sys

sys.dont_write_bytecode = True  # the source tree stays as it is
from pagesite import BOUND_S, By, WebDriverWait, check, run


def chat(site, driver):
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


if __name__ == "__main__":
    sys.exit(run(chat, __doc__))
