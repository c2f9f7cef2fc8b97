"""examples/web in a real browser: the server on the loopback address (a
free port) and Debian's chromium, headless, driven through its DevTools
protocol over aiohttp's own websocket client. The page is used as a person
uses it: files picked in its file inputs, fields set, the button pressed;
then the image it shows is checked (size and pixels, read back from the
page through a canvas), and a hostile upload must show the library's
message with HTTP 422.

Run by CTest with the binding's environment (PYTHONPATH, QUILTRA_LIBRARY);
as a script it exits 77 when it cannot run here (no chromium, no aiohttp).
With QUILTRA_WEB_SCREENSHOT=FILE it also saves a PNG of the page showing a
stamped photo (docs/web_demo.png is made so)."""

import asyncio
import base64
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import quiltra

try:
    import aiohttp
except ImportError:
    aiohttp = None

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, os.pardir, "web", "server.py")
CHROMIUM = next((shutil.which(n) for n in ("chromium", "chromium-browser") if shutil.which(n)), None)
DEADLINE = 60  # seconds for any one wait; nothing here takes near that

skip_reason = None
if aiohttp is None:
    skip_reason = "aiohttp is not importable by %s (Debian: apt-get install python3-aiohttp)" % sys.executable
elif CHROMIUM is None:
    skip_reason = "chromium is not installed (Debian: apt-get install chromium)"


def png_header(width, height):
    """A PNG signature, header chunk and a tiny data chunk: a file that
    declares its size and holds nothing of it."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00")) + chunk(b"IEND", b""))


def png_of(pixels, width, height):
    return quiltra.concat([quiltra.Data(bytes(pixels), width, height)], format="png")


def photo_fixture(width, height):
    """A photo-like PNG: four flat quadrants (exact to check), opaque."""
    colours = [(200, 60, 40), (40, 160, 90), (30, 70, 200), (230, 200, 40)]
    px = bytearray()
    for y in range(height):
        for x in range(width):
            px += bytes(colours[(y >= height // 2) * 2 + (x >= width // 2)]) + b"\xff"
    return png_of(px, width, height)


def logo_fixture(width, height):
    """An opaque magenta logo with a one-pixel black frame."""
    px = bytearray()
    for y in range(height):
        for x in range(width):
            edge = x in (0, width - 1) or y in (0, height - 1)
            px += b"\x00\x00\x00\xff" if edge else b"\xff\x00\xff\xff"
    return png_of(px, width, height)


class DevTools:
    """The few DevTools protocol calls the test needs, on one page."""

    def __init__(self, ws):
        self.ws, self.next_id = ws, 0

    async def call(self, method, **params):
        self.next_id += 1
        mine = self.next_id
        await self.ws.send_str(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            msg = await asyncio.wait_for(self.ws.receive(), DEADLINE)
            if msg.type != aiohttp.WSMsgType.TEXT:
                raise RuntimeError("DevTools connection closed: %r" % (msg,))
            data = json.loads(msg.data)
            if data.get("id") == mine:
                if "error" in data:
                    raise RuntimeError("%s: %s" % (method, data["error"]))
                return data.get("result", {})

    async def js(self, expression):
        r = await self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError("%s: %s" % (expression, r["exceptionDetails"]))
        return r["result"].get("value")

    async def until(self, expression, what):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            value = await self.js(expression)
            if value:
                return value
            await asyncio.sleep(0.05)
        raise AssertionError("timed out waiting for %s" % what)

    async def set_field(self, element_id, value):
        """Sets a form field as typing or picking would, events included."""
        await self.js("(() => { const e = document.getElementById(%s); e.value = %s;"
                      " e.dispatchEvent(new Event('input', {bubbles: true}));"
                      " e.dispatchEvent(new Event('change', {bubbles: true})); })()"
                      % (json.dumps(element_id), json.dumps(value)))

    async def pick_files(self, selector, paths):
        doc = await self.call("DOM.getDocument")
        node = await self.call("DOM.querySelector", nodeId=doc["root"]["nodeId"], selector=selector)
        await self.call("DOM.setFileInputFiles", nodeId=node["nodeId"], files=paths)


def start_server(env):
    proc = subprocess.Popen([sys.executable, SERVER, "--host", "127.0.0.1", "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    line = proc.stdout.readline().decode()
    if not line.startswith("serving on "):
        proc.kill()
        raise RuntimeError("server did not start: %r %s" % (line, proc.stderr.read().decode()))
    return proc, line.split()[-1]


def start_chromium(profile):
    args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-extensions", "--no-default-browser-check", "--user-data-dir=" + profile,
            "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
            "--window-size=1100,900"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    args.append("about:blank")
    # The browser gets none of the sanitizer settings meant for the library.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                            start_new_session=True)
    # Chromium writes its DevTools port into the profile once it listens.
    port_file = os.path.join(profile, "DevToolsActivePort")
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if os.path.exists(port_file):
            with open(port_file) as f:
                lines = f.read().split("\n")
            if len(lines) >= 2 and lines[0].strip():
                return proc, int(lines[0])
        if proc.poll() is not None:
            raise RuntimeError("chromium exited: %s" % proc.stderr.read().decode()[-2000:])
        time.sleep(0.05)
    stop(proc, group=True)
    raise RuntimeError("chromium did not open its DevTools port")


def stop(proc, group=False):
    if proc.poll() is None:
        try:
            if group:
                os.killpg(proc.pid, signal.SIGTERM)
            else:
                proc.terminate()
            proc.wait(10)
        except (subprocess.TimeoutExpired, ProcessLookupError):
            if group:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            else:
                proc.kill()
            proc.wait()
    for f in (proc.stdout, proc.stderr):
        if f:
            f.close()


# The page's result image, read back: its size, and the RGBA of pixels.
READ_PIXELS = """(() => {
  const img = document.getElementById('result');
  const c = document.createElement('canvas');
  c.width = img.naturalWidth; c.height = img.naturalHeight;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data);
  return {width: img.naturalWidth, height: img.naturalHeight, points: %s.map(p => at(p[0], p[1])),
          download: document.getElementById('download').download,
          info: document.getElementById('info').textContent};
})()"""


@unittest.skipIf(skip_reason, skip_reason)
class WebDemo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quiltra-web-")
        cls.server, cls.url = start_server(dict(os.environ))
        try:
            cls.browser, cls.port = start_chromium(os.path.join(cls.tmp, "profile"))
        except Exception:
            stop(cls.server)
            raise
        cls.files = {}
        fixtures = {"photo.png": photo_fixture(320, 200), "logo.png": logo_fixture(40, 24),
                    "second.png": photo_fixture(160, 100), "third.png": photo_fixture(100, 160),
                    # A TIFF by its first bytes, named as a JPEG: quiltra reads
                    # its formats by signature, whatever the name says.
                    "hostile.jpg": b"II*\x00\x08\x00\x00\x00" + b"\x00" * 32,
                    # A PNG signature and a header chunk cut short.
                    "broken.png": b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x10\x00",
                    # 60000 x 60000 pixels declared in 57 bytes.
                    "huge.png": png_header(60000, 60000)}
        for name, data in fixtures.items():
            path = os.path.join(cls.tmp, name)
            with open(path, "wb") as f:
                f.write(data)
            cls.files[name] = path

    @classmethod
    def tearDownClass(cls):
        stop(cls.browser, group=True)
        stop(cls.server)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_page(self, steps):
        async def go():
            async with aiohttp.ClientSession() as http:
                async with http.get("http://127.0.0.1:%d/json/list" % self.port) as r:
                    pages = [t for t in await r.json() if t["type"] == "page"]
                async with http.ws_connect(pages[0]["webSocketDebuggerUrl"], max_msg_size=0) as ws:
                    tab = DevTools(ws)
                    await tab.call("Page.enable")
                    await tab.call("Page.navigate", url=self.url)
                    await tab.until("document.readyState === 'complete' && "
                                    "document.getElementById('output').dataset.state === 'ready'", "the page")
                    return await steps(tab)
        return asyncio.run(asyncio.wait_for(go(), 4 * DEADLINE))

    async def press(self, tab, button):
        await tab.js("document.getElementById('%s').click()" % button)
        state = await tab.until("['done', 'error'].includes(document.getElementById('output').dataset.state)"
                                " && document.getElementById('output').dataset.state", "the result")
        status = await tab.js("document.getElementById('output').dataset.status")
        return state, int(status)

    def test_watermark_with_a_logo(self):
        async def steps(tab):
            await tab.pick_files("#wm-photo", [self.files["photo.png"]])
            await tab.pick_files("#wm-logo", [self.files["logo.png"]])
            for field, value in (("wm-position", "bottom-right"), ("wm-opacity", "1"), ("wm-margin", "10"),
                                 ("wm-format", "png")):
                await tab.set_field(field, value)
            state, status = await self.press(tab, "wm-submit")
            self.assertEqual((state, status), ("done", 200), await tab.js("document.getElementById('error').textContent"))
            # The logo's frame and inside, 10 pixels in from the bottom-right
            # corner; the photo's quadrants elsewhere.
            seen = await tab.js(READ_PIXELS % "[[270, 166], [271, 167], [280, 175], [269, 175], [5, 5], [315, 5], [5, 195]]")
            return seen
        seen = self.run_page(steps)
        self.assertEqual((seen["width"], seen["height"]), (320, 200))
        # The logo (40 x 24) ends 10 pixels from the right and bottom edges:
        # its frame starts at column 270, row 166.
        self.assertEqual(seen["points"], [[0, 0, 0, 255], [255, 0, 255, 255], [255, 0, 255, 255],
                                          [230, 200, 40, 255],
                                          [200, 60, 40, 255], [40, 160, 90, 255], [30, 70, 200, 255]])
        self.assertEqual(seen["download"], "stamped.png")
        self.assertIn("320 \u00d7 200 pixels, PNG", seen["info"])

    def test_screenshot(self):
        """The page with a sample photo stamped by the built-in badge, saved
        as QUILTRA_WEB_SCREENSHOT (how docs/web_demo.png is made)."""
        shot = os.environ.get("QUILTRA_WEB_SCREENSHOT")
        if not shot:
            self.skipTest("QUILTRA_WEB_SCREENSHOT is not set")
        samples = os.path.join(HERE, os.pardir, os.pardir, "samples")
        async def steps(tab):
            await tab.call("Emulation.setDeviceMetricsOverride", width=1000, height=720,
                           deviceScaleFactor=1, mobile=False)
            await tab.pick_files("#wm-photo", [os.path.abspath(os.path.join(samples, "day.jpg"))])
            await tab.set_field("wm-opacity", "0.9")
            state, status = await self.press(tab, "wm-submit")
            self.assertEqual((state, status), ("done", 200))
            png = await tab.call("Page.captureScreenshot", format="png")
            with open(shot, "wb") as f:
                f.write(base64.b64decode(png["data"]))
        self.run_page(steps)

    def test_contact_sheet(self):
        async def steps(tab):
            await tab.pick_files("#sh-photos", [self.files[n] for n in ("photo.png", "second.png", "third.png")])
            for field, value in (("sh-columns", "2"), ("sh-cell", "64"), ("sh-gap", "4"),
                                 ("sh-filter", "area"), ("sh-background", "#102030"), ("sh-format", "png")):
                await tab.set_field(field, value)
            state, status = await self.press(tab, "sh-submit")
            self.assertEqual((state, status), ("done", 200), await tab.js("document.getElementById('error').textContent"))
            return await tab.js(READ_PIXELS % "[[0, 0], [20, 20], [100, 100], [6, 10]]")
        seen = self.run_page(steps)
        # Two columns of 64-pixel cells, 4 pixels of gap and margin:
        # 4 + 64 + 4 + 64 + 4 on each side (three photos: two rows).
        self.assertEqual((seen["width"], seen["height"]), (140, 140))
        # The margin; the first photo's top-left quadrant (shrunk 320 x 200 ->
        # 64 x 40 and centred in its cell: rows 16..55 of the sheet); the
        # empty fourth cell; the first cell above its photo.
        self.assertEqual(seen["points"][0], [16, 32, 48, 255])
        self.assertEqual(seen["points"][1], [200, 60, 40, 255])
        self.assertEqual(seen["points"][2], [16, 32, 48, 255])
        self.assertEqual(seen["points"][3], [16, 32, 48, 255])
        self.assertEqual(seen["download"], "sheet.png")

    def test_hostile_uploads_show_the_library_message(self):
        async def steps(tab):
            shown = []
            for name, form, field, button in (("hostile.jpg", "wm", "#wm-photo", "wm-submit"),
                                              ("broken.png", "sh", "#sh-photos", "sh-submit"),
                                              ("huge.png", "wm", "#wm-photo", "wm-submit")):
                await tab.pick_files(field, [self.files[name]])
                state, status = await self.press(tab, button)
                shown.append((state, status, await tab.js("document.getElementById('error').textContent")))
            return shown
        (s1, c1, m1), (s2, c2, m2), (s3, c3, m3) = self.run_page(steps)
        self.assertEqual((s1, c1), ("error", 422))
        self.assertEqual(m1, "unsupported image format: hostile.jpg (HTTP 422)")
        self.assertEqual((s2, c2), ("error", 422))
        self.assertRegex(m2, r"^cannot decode broken\.png \(.+\) \(HTTP 422\)$")
        self.assertEqual((s3, c3), ("error", 413))
        self.assertEqual(m3, "overlay: huge.png is 3600000000 pixels, above max_pixels (50000000) (HTTP 413)")


if __name__ == "__main__":
    if skip_reason:
        print("SKIPPED:", skip_reason)
        sys.exit(77)
    unittest.main(verbosity=2)
