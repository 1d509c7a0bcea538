"""Headless Chromium driven by selenium with the system's chromium-driver, for the chart tests and
the chart benchmark. Pages load with the network blocked: the host resolver maps every name to
nothing and DevTools emulates an offline network, so a file that reaches out fails to draw."""
from __future__ import annotations

import io
import json
import os
import shutil
import time

CHROMIUM = ("chromium", "chromium-browser", "google-chrome")
DRIVER = ("chromedriver",)

# Polled until bokeh has drawn every view; the time of that moment from the page's start.
_IDLE = """
const docs = (window.Bokeh && Bokeh.documents) || [];
if (docs.length === 0 || !docs.every(d => d.is_idle)) return null;
return performance.now();
"""

# The boxes of the root layout's children (one per pane), by model name or type.
_PANES = """
const index = Bokeh.index;
const root = (typeof index.values === "function" ? [...index.values()] : Object.values(index))[0];
const kids = root.child_views && root.child_views.length ? root.child_views : [root];
return kids.map(v => {
  const r = v.el.getBoundingClientRect();
  return {name: v.model.name, type: v.model.type, left: r.left, top: r.top, width: r.width, height: r.height};
});
"""


def find(names: tuple[str, ...]) -> str | None:
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def missing() -> str | None:
    """Why no browser can run here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed (pip install '.[test]')"
    if not find(CHROMIUM):
        return "no chromium on this machine (apt-get install chromium chromium-driver)"
    if not find(DRIVER):
        return "no chromedriver on this machine (apt-get install chromium-driver)"
    return None


class Browser:
    """One headless Chromium, closed by close() (or as a context manager)."""

    def __init__(self, width: int = 1280, height: int = 1000) -> None:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        opts = webdriver.ChromeOptions()
        opts.binary_location = find(CHROMIUM) or ""
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-extensions",
                    f"--window-size={width},{height}", "--hide-scrollbars", "--force-device-scale-factor=1",
                    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost",
                    # Software WebGL for our own local files: bokeh draws its lines and markers with it.
                    "--enable-unsafe-swiftshader", "--use-gl=angle", "--use-angle=swiftshader"):
            opts.add_argument(arg)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # Neither the sanitizer's preloaded runtimes nor its options belong in the browser.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "LSAN_", "UBSAN_"))}
        env.pop("PYTHONMALLOC", None)
        service = Service(find(DRIVER), env=env)
        self.driver = webdriver.Chrome(options=opts, service=service)
        self.driver.set_page_load_timeout(60)
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})

    def __enter__(self) -> Browser:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self.driver.quit()

    def load(self, path: os.PathLike[str] | str, timeout: float = 60.0) -> float:
        """Opens a local file and waits until bokeh has drawn it; the milliseconds that took."""
        self.driver.get_log("browser")  # drop what an earlier page said
        self.driver.get("file://" + os.path.abspath(path))
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            done = self.driver.execute_script(_IDLE)
            if done is not None:
                return float(done)
            time.sleep(0.05)
        raise TimeoutError(f"{path} was not drawn within {timeout} s")

    def errors(self) -> list[str]:
        return [e["message"] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def script(self, code: str) -> object:
        return self.driver.execute_script(code)

    def panes(self) -> list[dict[str, object]]:
        return json.loads(json.dumps(self.driver.execute_script(_PANES)))

    def screenshot(self) -> object:
        """The page as an RGB image (PIL)."""
        from PIL import Image

        return Image.open(io.BytesIO(self.driver.get_screenshot_as_png())).convert("RGB")
