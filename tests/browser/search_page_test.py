#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
# The search page in a real browser: headless Chromium driven through
# WebDriver (Debian's chromium, chromium-driver and python3-selenium) types
# in the box, sees results as it types, follows rel="next", goes back, and
# sees no alert from a document's markup. Starts its own indexer and
# qelsearch in a temporary home over loopback; saves a screenshot.
# Run by ctest: search_page_test.py --bin BUILD/bin --screenshot FILE.
# Fails (never skips) when a piece is missing.
import argparse
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
DOCS = 23  # documents that match "lantern": three pages of ten


LOGS = {}  # each program's output by name, shown when the test fails
PROCESSES = {}  # the programs that run beside the test, by name: whether each still runs is shown too
DRIVER = None  # the browser, once it runs: what it shows is printed on failure
SERVICE = None  # qelsearch's address, once it runs: its answers by status are printed on failure


def tail(path, lines, keep=lambda line: True):
    with open(path, errors="replace") as f:
        return "".join([line for line in f.readlines() if keep(line)][-lines:])


def table_line(line):
    # The indexer's statistics table: the same line each second.
    return line[:2].isdigit() or line.lstrip().startswith(("-----", "time "))


def seen():
    # What the browser shows and said: the address, the results or the
    # whole page (a browser's error page has no results), and its console
    # (failed requests are named there with the network's reason).
    try:
        out = ["the address %r, the title %r" % (DRIVER.current_url, DRIVER.title)]
        results = DRIVER.find_elements(By.ID, "results")
        text = results[0].text if results else DRIVER.find_element(By.TAG_NAME, "body").text
        out.append("%s %r" % ("the results say" if results else "the page says", text[:600]))
        for entry in DRIVER.get_log("browser"):
            out.append("console: %s %s" % (entry.get("level"), entry.get("message")))
        return "\n".join(out)
    except Exception as e:  # the browser itself is gone
        return "the browser cannot be asked (%s)" % e


def fail(line):
    print("search_page_test: FAILED: " + line, flush=True)
    if DRIVER:
        print("search_page_test: the browser:\n" + seen(), flush=True)
    if SERVICE:
        status, text = get(SERVICE + "metrics")
        answers = [l for l in text.splitlines() if l.startswith("qelsearch_requests_total")]
        print("search_page_test: qelsearch's answers so far: %r" % ((answers or (status, text[:200])),), flush=True)
    for name, child in PROCESSES.items():
        code = child.poll()
        print("search_page_test: %s %s" % (name, "runs" if code is None else "ended with status %d" % code
                                           if code >= 0 else "was ended by signal %d" % -code), flush=True)
    for name, path in LOGS.items():
        if os.path.exists(path):
            print("search_page_test: %s's last lines:\n%s" % (name, tail(path, 80, lambda l: not table_line(l))),
                  flush=True)
    sys.exit(1)


try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as e:
    fail("the selenium module is missing (%s); install python3-selenium (scripts/deps.sh test)" % e)


def free_port():
    for _ in range(100):
        port = random.randint(20000, 31999)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    fail("no free port")


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    fail("waited %d s for %s" % (seconds, what))


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:  # an answer all the same
        return e.code, e.read().decode(errors="replace")
    except Exception as e:  # not up yet
        return 0, str(e)


def write_docs(folder):
    os.makedirs(folder)
    for i in range(DOCS):
        with open(os.path.join(folder, "lamp%02d.html" % i), "w") as f:
            f.write("<title>Lantern %02d</title><p>The lantern number %d lights the path.</p>" % (i, i))
    with open(os.path.join(folder, "evil.html"), "w") as f:
        f.write("<title>&lt;script&gt;alert(1)&lt;/script&gt;</title>"
                "<p>The lantern, the lantern, the lantern: mischief &lt;img src=x onerror=alert(2)&gt; &lt;b&gt;bold&lt;/b&gt;</p>")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--screenshot", required=True)
    args = ap.parse_args()
    for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(path, os.X_OK):
            fail("%s is missing; install %s (scripts/deps.sh test)" % (path, package))
    home = tempfile.mkdtemp(prefix="qelbrowser-")
    children = []
    try:
        run(args, home, children)
    finally:
        # The service first, then the indexer, each asked to stop in order.
        for child in reversed(children):
            if child.poll() is None:
                child.send_signal(signal.SIGINT)
                try:
                    child.wait(30)
                except subprocess.TimeoutExpired:
                    child.kill()
        shutil.rmtree(home, ignore_errors=True)


def run(args, home, children):
    env = dict(os.environ, QEL_HOME=home)
    indexer_port, search_port = free_port(), free_port()
    with open(os.path.join(home, "qel.ini"), "w") as f:
        f.write("[qelwebs]\nindexName = qelwebs\nindexerPort = %d\nbindAddress = 127.0.0.1\n"
                "reportInterval = 1\nreportRateThreshold = 1.0\nreportAlarmCount = 0\n"
                "schedulerInterval = 1\nschedulerBatchSize = 100000\nsearchPort = %d\n"
                % (indexer_port, search_port))
    b = lambda name: os.path.join(args.bin, name)
    subprocess.run([b("qelidx"), "create", "qelwebs"], env=env, check=True, stdout=subprocess.DEVNULL)
    LOGS["qelindexer"] = os.path.join(home, "qelindexer.log")
    LOGS["qelcollect"] = os.path.join(home, "qelcollect.log")
    LOGS["qelsearch"] = os.path.join(home, "qelsearch.log")
    log = open(LOGS["qelindexer"], "w")
    PROCESSES["qelindexer"] = subprocess.Popen([b("qelindexer")], env=env, stdout=log, stderr=log)
    children.append(PROCESSES["qelindexer"])
    log = open(LOGS["qelcollect"], "w")
    docs = os.path.join(home, "docs")
    write_docs(docs)
    wait_until(lambda: subprocess.run([b("qelcollect"), "crawl", docs, "--base-url", "http://docs.test/"],
                                      env=env, stdout=log, stderr=log).returncode == 0, 30, "the crawl")
    wait_until(lambda: ("primary %d" % (DOCS + 1)) in subprocess.run(
        [b("qelidx"), "status", "qelwebs"], env=env, capture_output=True, text=True).stdout, 60,
        "the documents to be indexed")
    log = open(LOGS["qelsearch"], "w")
    service = PROCESSES["qelsearch"] = subprocess.Popen([b("qelsearch")], env=env, stdout=log, stderr=log)
    children.append(service)
    base = "http://127.0.0.1:%d/" % search_port
    global SERVICE
    SERVICE = base
    wait_until(lambda: get(base + "healthz")[0] == 200, 60, "qelsearch to answer")

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--no-first-run", "--window-size=1000,900", "--user-data-dir=" + os.path.join(home, "chromium")):
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    global DRIVER
    driver = DRIVER = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    try:
        browse(driver, base, args.screenshot, service)
    except Exception:
        traceback.print_exc()
        fail("the page did not behave (above)")
    finally:
        DRIVER = None
        driver.quit()
    print("search_page_test: passed; screenshot " + args.screenshot, flush=True)


def no_alert(driver, where):
    try:
        alert = driver.switch_to.alert
        fail("an alert (%r) came up %s" % (alert.text, where))
    except NoAlertPresentException:
        pass


def script_ready(wait):
    # The page's script has run (it searches what was typed before, too).
    wait.until(lambda d: d.execute_script("return document.documentElement.dataset.searchReady") == "1")


def browse(driver, base, screenshot, service):
    # A deadline, not a speed bound: sanitizer builds and a loaded machine are slow.
    wait = WebDriverWait(driver, 60)
    driver.get(base)
    script_ready(wait)
    box = driver.find_element(By.NAME, "q")
    # Results as you type: no Enter pressed.
    box.send_keys("lantern")
    wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#results .hit")))
    wait.until(lambda d: "q=lantern" in d.current_url)
    summary = driver.find_element(By.CSS_SELECTOR, ".summary").text
    if not summary.startswith("1\u201310 of about %d results in " % (DOCS + 1)):
        fail("the summary as you type is %r" % summary)
    marks = driver.find_elements(By.CSS_SELECTOR, ".hit .snippet mark")
    if not marks or marks[0].text.lower() != "lantern":
        fail("the matched words are not marked")
    no_alert(driver, "while typing")
    driver.save_screenshot(screenshot)

    # rel="next": the server's second page.
    driver.find_element(By.CSS_SELECTOR, "a[rel=next]").click()
    wait.until(lambda d: "page=2" in d.current_url)
    summary = driver.find_element(By.CSS_SELECTOR, ".summary").text
    if not summary.startswith("11\u201320 of about"):
        fail("the second page says %r" % summary)
    if driver.find_element(By.NAME, "q").get_attribute("value") != "lantern":
        fail("the second page's box lost the query")
    no_alert(driver, "on the second page")
    # Back: the first page and its query again.
    driver.back()
    wait.until(lambda d: "page=2" not in d.current_url and "q=lantern" in d.current_url)
    wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#results .hit")))
    if not driver.find_element(By.CSS_SELECTOR, ".summary").text.startswith("1\u201310 of about"):
        fail("back did not show the first page")
    # Reload keeps the search, rendered by the server.
    driver.refresh()
    wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#results .hit")))
    script_ready(wait)
    if driver.find_element(By.NAME, "q").get_attribute("value") != "lantern":
        fail("reload lost the query")
    # The document full of markup shows it as text, as you type and from
    # the server.
    box = driver.find_element(By.NAME, "q")
    box.clear()
    box.send_keys("mischief")
    wait.until(lambda d: "q=mischief" in d.current_url)
    wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#results .hit")))
    for where in ("as you type", "from the server"):
        if where == "from the server":
            driver.refresh()
            wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#results .hit")))
        page_text = driver.find_element(By.ID, "results").text
        if "<script>alert(1)</script>" not in page_text or "<img src=x onerror=alert(2)>" not in page_text:
            fail("%s, a document's markup does not show as text: %r" % (where, page_text[:400]))
        if driver.find_elements(By.CSS_SELECTOR, "#results img, #results script, #results b"):
            fail("%s, a document's markup became elements of the page" % where)
        no_alert(driver, where)
    # A query the parser refuses: its words, no crash.
    box = driver.find_element(By.NAME, "q")
    box.clear()
    box.send_keys("mischief AND")
    # The answer to the whole query, not to one typed on the way there.
    def said(d):
        try:
            errors = d.find_elements(By.CSS_SELECTOR, "#results .error")
            return errors and "cannot be parsed" in errors[0].text
        except StaleElementReferenceException:  # replaced by a newer answer
            return False
    try:
        wait.until(said)
    except Exception:
        fail("a refused query is not said; the results say %r, the box %r, the API %r" %
             (driver.find_element(By.ID, "results").text, box.get_attribute("value"),
              get(base + "api/search?q=mischief%20AND&prefix=1")))
    no_alert(driver, "at the end")
    # A phone's width: the box and the results fit.
    driver.set_window_size(390, 844)
    driver.get(base + "?q=lantern")
    wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#results .hit")))
    width = driver.execute_script("return document.documentElement.scrollWidth")
    if width > 400:
        fail("at a phone's width the page is %d px wide" % width)
    root, ext = os.path.splitext(screenshot)
    driver.save_screenshot(root + "-phone" + ext)
    # The service gone: the page says so, once its one retry failed too.
    script_ready(wait)
    service.send_signal(signal.SIGINT)
    service.wait(30)
    box = driver.find_element(By.NAME, "q")
    box.clear()
    box.send_keys("lantern path")
    try:
        wait.until(lambda d: "cannot be reached" in d.find_element(By.ID, "results").text)
    except Exception:
        fail("with the service stopped the results say %r" % driver.find_element(By.ID, "results").text)
    no_alert(driver, "with the service stopped")


if __name__ == "__main__":
    main()
