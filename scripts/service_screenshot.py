#!/usr/bin/env python3
"""Regenerates docs/service.png, the README's picture of the search page.

Builds a store of the 5,000 NCI molecules of Debian's rdkit-data in a temporary folder, starts
``kelvaro serve`` on a free loopback port, searches it in headless Chromium at laptop size
(1366x768) and saves the screenshot. Run with the interpreter the package is installed for:

    .venv/bin/python scripts/service_screenshot.py [--output docs/service.png]
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlencode

NCI = "/usr/share/RDKit/Data/NCI/first_5K.smi"
ROOT = Path(__file__).resolve().parent.parent


def kelvaro_command() -> list:
    script = Path(sys.executable).parent / "kelvaro"
    return [str(script)] if script.exists() else [sys.executable, "-m", "kelvaro"]


def start_server(store: Path) -> tuple:
    proc = subprocess.Popen(kelvaro_command() + ["serve", f"nci={store}", "--port", "0", "--no-access-log"],
                            stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        found = re.search(r" at (http://\S+/) \(API docs", line)
        if found:
            return proc, found.group(1)
    raise SystemExit(f"kelvaro serve did not start (exit status {proc.wait()})")


def screenshot(url: str, output: Path, smiles: str, threshold: str) -> None:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    with tempfile.TemporaryDirectory(prefix="kelvaro-chromium-") as profile:
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--no-first-run", "--window-size=1366,768",
                    "--hide-scrollbars", f"--user-data-dir={profile}"):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.get(url + "?" + urlencode({"library": "nci", "threshold": threshold}))
            box = WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, "smiles"))
            box.send_keys(smiles)
            WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, "query-image").is_displayed())
            box.send_keys(Keys.ENTER)
            script = ("const imgs = [...document.querySelectorAll('#hits img')];"
                      "return imgs.length > 0 && imgs.every(i => i.complete && i.naturalWidth > 0);")
            WebDriverWait(driver, 60).until(lambda d: d.execute_script(script))
            time.sleep(0.5)
            driver.save_screenshot(str(output))
        finally:
            driver.quit()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, default=ROOT / "docs" / "service.png")
    parser.add_argument("--smiles", default="CC(=O)Nc1ccc(O)cc1", help="query (default: paracetamol)")
    parser.add_argument("--threshold", default="0.4")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kelvaro-shot-") as folder:
        store = Path(folder) / "nci.h5"
        subprocess.run(kelvaro_command() + ["build", str(store), NCI, "--quiet"], check=True)
        proc, url = start_server(store)
        try:
            screenshot(url, args.output, args.smiles, args.threshold)
        finally:
            proc.terminate()
            proc.wait(30)
    print(f"wrote {os.path.relpath(args.output)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
