"""The search page in headless Chromium: type a SMILES, search, see hits with drawings, open a
shared link, go back, download the CSV, read the error messages, and open the API docs, with
every asset served by the server itself."""

from __future__ import annotations

import csv
import io
import os
import shutil
import tempfile
import time
from urllib.parse import parse_qs, urlencode, urlparse

import pytest

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
if not (os.path.exists(CHROMIUM) and os.path.exists(DRIVER)):
    pytest.skip("Chromium and its driver are not installed (Debian: chromium chromium-driver; scripts/setup.sh "
                "installs them)", allow_module_level=True)
webdriver = pytest.importorskip("selenium.webdriver", reason="python3-selenium is not installed")
pytest.importorskip("fastapi", reason="the search service needs python3-fastapi")

from selenium.webdriver.chrome.service import Service as DriverService  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

import kelvaro  # noqa: E402
from _service_data import Server, nci_shards, nci_smi, nci_store  # noqa: E402,F401

QUERY = "OC(=O)C1=C(O)C=CC=C1"


@pytest.fixture(scope="module")
def server(nci_store, nci_shards):
    running = Server([nci_store, nci_shards, "--threads", "2", "--no-access-log"])
    yield running
    running.stop()


@pytest.fixture(scope="module")
def downloads(tmp_path_factory):
    return tmp_path_factory.mktemp("downloads")


@pytest.fixture(scope="module")
def browser(downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="kelvaro-chromium-")
    # This machine's network is closed: Chromium must not try to reach anything but the server.
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run", "--window-size=1366,768",
                f"--user-data-dir={profile}"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=DriverService(DRIVER), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def wait(driver, condition, seconds=30):
    return WebDriverWait(driver, seconds, poll_frequency=0.1).until(lambda d: condition(d))


def hit_cards(driver):
    return driver.find_elements(By.CSS_SELECTOR, "#hits li.hit")


def drawn(driver, images):
    return all(driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0", i) for i in images)


def shown_hits(driver):
    """(id, similarity as shown) of the cards, once every drawing is loaded."""
    wait(driver, lambda d: hit_cards(d) and drawn(d, d.find_elements(By.CSS_SELECTOR, "#hits img")))
    return [(c.find_element(By.CLASS_NAME, "id").text, c.find_element(By.CLASS_NAME, "sim").text)
            for c in hit_cards(driver)]


def expected_page(db_path, threshold, *, sort="similarity", order="desc", offset=0, size=24):
    with kelvaro.open(db_path) as db:
        hits = list(db.similarity(QUERY, threshold))
    if sort == "id":
        hits.sort(key=lambda h: h.id, reverse=order == "desc")
    return [(h.id, f"{h.similarity:.3f}") for h in hits[offset : offset + size]]


def url_state(driver):
    return {k: v[0] for k, v in parse_qs(urlparse(driver.current_url).query).items()}


def policy_violations(driver):
    return [e["message"] for e in driver.get_log("browser")
            if "Content Security Policy" in e["message"] or "Refused to" in e["message"]]


def test_search_share_go_back_and_download(browser, server, nci_store, downloads, tmp_path):
    d = browser
    d.get(server.url)
    wait(d, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#library option")) == 2)
    assert d.switch_to.active_element.get_attribute("id") == "smiles"  # ready to type
    assert "nci: 300 molecules" in d.find_element(By.ID, "library-facts").text

    box = d.find_element(By.ID, "smiles")
    box.send_keys(QUERY)
    wait(d, lambda d: drawn(d, [d.find_element(By.ID, "query-image")]) and d.find_element(By.ID, "query-image").is_displayed())
    threshold = d.find_element(By.ID, "threshold")
    threshold.clear()
    threshold.send_keys("0.3")
    box.send_keys(Keys.ENTER)
    first = shown_hits(d)
    assert first == expected_page(nci_store, 0.3) and len(first) > 3
    assert url_state(d) == {"library": "nci", "smiles": QUERY, "threshold": "0.3"}
    summary = d.find_element(By.ID, "results-heading").text
    assert summary.startswith(f"{len(expected_page(nci_store, 0.3, size=1000))} hits with similarity ≥ 0.3 in nci")
    d.save_screenshot(str(tmp_path / "search.png"))
    assert (tmp_path / "search.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    # A second search, then back to the first: form, URL and hits come back.
    threshold.clear()
    threshold.send_keys("0.45" + Keys.ENTER)
    wait(d, lambda d: url_state(d).get("threshold") == "0.45")
    assert shown_hits(d) == expected_page(nci_store, 0.45)
    d.back()
    wait(d, lambda d: url_state(d).get("threshold") == "0.3")
    wait(d, lambda d: d.find_element(By.ID, "threshold").get_attribute("value") == "0.3")
    assert shown_hits(d) == first

    # The CSV download holds every hit, as the package writes them.
    d.find_element(By.ID, "download-csv").click()
    target = downloads / "nci-hits.csv"
    wait(d, lambda d: target.exists() and not list(downloads.glob("*.crdownload")))
    with kelvaro.open(nci_store) as db:
        assert target.read_text() == db.similarity(QUERY, 0.3, smiles=True).to_csv()
    assert list(csv.reader(io.StringIO(target.read_text())))[0] == ["id", "similarity", "metric", "smiles"]

    # Everything the page loaded came from the server.
    sources = d.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
    assert sources and all(s.startswith(server.url) or s.startswith("blob:") for s in sources), sources
    assert policy_violations(d) == []


def test_a_shared_link_reproduces_a_sorted_later_page(browser, server, nci_shards):
    d = browser
    state = {"library": "ncishards", "smiles": QUERY, "threshold": "0.1", "sort": "id", "order": "asc",
             "page": "2", "size": "12"}
    d.get(server.url + "?" + urlencode(state))
    assert shown_hits(d) == expected_page(nci_shards, 0.1, sort="id", order="asc", offset=12, size=12)
    assert d.find_element(By.ID, "library").get_attribute("value") == "ncishards"
    assert d.find_element(By.ID, "sort").get_attribute("value") == "id:asc"
    assert d.find_element(By.ID, "page-range").text.startswith("13–24 of ")
    d.find_element(By.ID, "previous").click()
    wait(d, lambda d: url_state(d).get("page") is None)
    assert shown_hits(d) == expected_page(nci_shards, 0.1, sort="id", order="asc", size=12)
    d.back()
    wait(d, lambda d: url_state(d).get("page") == "2")
    assert shown_hits(d) == expected_page(nci_shards, 0.1, sort="id", order="asc", offset=12, size=12)


def test_invalid_smiles_and_settings_get_clear_messages(browser, server):
    d = browser
    d.get(server.url)
    wait(d, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#library option")) == 2)
    box = d.find_element(By.ID, "smiles")
    box.send_keys("C1CC")
    wait(d, lambda d: "invalid SMILES 'C1CC'" in d.find_element(By.ID, "smiles-note").text)
    assert "bad" in box.get_attribute("class")
    box.send_keys(Keys.ENTER)
    message = d.find_element(By.ID, "message")
    wait(d, lambda d: message.is_displayed() and message.text.startswith("Invalid SMILES"))
    assert "RDKit cannot read this structure" in message.text and hit_cards(d) == []
    box.clear()
    box.send_keys("CCO")
    k = d.find_element(By.ID, "k")
    k.send_keys("2.5" + Keys.ENTER)
    wait(d, lambda d: "Nearest k is a whole number" in message.text)
    k.clear()
    k.send_keys("5000" + Keys.ENTER)
    wait(d, lambda d: message.text.startswith("Too many hits asked for"))
    assert "at most 1000 nearest hits" in message.text


def test_the_api_docs_render_from_local_files(browser, server):
    d = browser
    d.get(server.url + "docs")
    title = wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".swagger-ui .info .title"))[0]
    assert "kelvaro search service" in title.text
    wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".opblock-summary-path"))
    paths = {e.get_attribute("data-path") for e in d.find_elements(By.CSS_SELECTOR, ".opblock-summary-path")}
    assert "/api/v1/libraries/{name}/search" in paths
    sources = d.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
    assert all(s.startswith(server.url) for s in sources), sources
    time.sleep(0.2)
    assert policy_violations(d) == []
