#!/usr/bin/env python3
"""A small web service over the quiltra binding: stamp a photo with a logo,
or lay several photos out as a contact sheet, in a page of its own.

    server.py [--host 127.0.0.1] [--port 8080]

Then open http://127.0.0.1:8080/. Port 0 picks a free port; the address
served is printed as the first line ("serving on http://HOST:PORT/").

    POST /api/watermark   multipart: photo, logo (optional; a built-in badge
                          otherwise), position (an anchor name), opacity
                          (0..1), margin (pixels), format (jpeg or png)
    POST /api/sheet       multipart: photos (one or more), columns, cell,
                          filter (nearest, area, lanczos3), gap, background
                          (#rrggbb), format

The answer is the image (200), or JSON {"error", "code"}: 422 with the
library's message when an upload is not an image quiltra can read (the
upload named by its file name where the library says "<memory #i>"), 400
for a bad form field, 413 for an upload or image too large, 503 when the
library runs out of memory. Uploads are read into memory and handed to the
library as bytes, and the image comes back as bytes: nothing is written to
disk. Needs python3-aiohttp (Debian) and the quiltra binding.
"""

import argparse
import asyncio
import os
import re
import sys

from aiohttp import web

import quiltra

HERE = os.path.dirname(os.path.abspath(__file__))
MAX_UPLOAD = 64 << 20      # bytes in one request
MAX_PIXELS = 50_000_000    # per uploaded image, from its header
MAX_CANVAS = 100_000_000   # per result
# The library refuses an image whose header declares more than max_pixels
# before it allocates anything for it (quiltra.LimitError, answered 413).
LIMITS = {"max_pixels": MAX_PIXELS, "max_canvas_pixels": MAX_CANVAS}
MAX_PHOTOS = 64            # per contact sheet
ANCHORS = ["top-left", "top", "top-right", "left", "centre", "right",
           "bottom-left", "bottom", "bottom-right"]
FILTERS = ["nearest", "area", "lanczos3"]
FORMATS = {"jpeg": ("image/jpeg", "jpg"), "png": ("image/png", "png")}


class BadField(Exception):
    """A form field that is missing or out of range: answered with 400."""


class Refused(Exception):
    """An upload the library refused, or one too large for the service:
    answered with its status and message (the library's, with the uploads
    named) and the library's error code."""

    def __init__(self, status, message, code=None):
        super().__init__(message)
        self.status, self.code = status, code


def refused(e, names):
    """A library failure as the answer: 413 beyond a limit, 503 when memory
    ran out, else 422."""
    status = 413 if isinstance(e, quiltra.LimitError) else 503 if isinstance(e, quiltra.OutOfMemory) else 422
    return Refused(status, named(str(e), names), e.code)


def badge():
    """The logo used when none is uploaded: a white rounded tag with a dark
    border, 96 x 32 raw RGBA pixels, made here rather than read from disk."""
    w, h = 96, 32
    px = bytearray(w * h * 4)
    for y in range(h):
        for x in range(w):
            # Distance outside the rounded rectangle's inner box.
            dx = max(8 - x, x - (w - 9), 0)
            dy = max(8 - y, y - (h - 9), 0)
            d2 = dx * dx + dy * dy
            if d2 > 64:
                continue
            edge = d2 > 36 or x in (0, w - 1) or y in (0, h - 1)
            stripe = (x // 6 + y // 6) % 2 == 0 and 10 <= y < h - 10 and 12 <= x < w - 12
            r, g, b = (40, 40, 48) if edge else (250, 90, 40) if stripe else (255, 255, 255)
            px[(y * w + x) * 4:(y * w + x) * 4 + 4] = bytes((r, g, b, 230))
    return quiltra.Data(bytes(px), w, h)


BADGE = badge()


def named(message, names):
    """The library's text with "<memory #i>" replaced by upload i's name."""
    return re.sub(r"<memory #(\d+)>",
                  lambda m: names[int(m.group(1))] if int(m.group(1)) < len(names) else m.group(0),
                  message)


async def read_form(request):
    """The multipart form: text fields as str, files as (filename, bytes)
    lists in upload order. At most MAX_UPLOAD bytes are read in all."""
    if request.content_length is not None and request.content_length > MAX_UPLOAD:
        raise Refused(413, "the upload is larger than %d MiB" % (MAX_UPLOAD >> 20))
    fields, files, total = {}, {}, 0
    reader = await request.multipart()
    async for part in reader:
        chunks = []
        while True:
            chunk = await part.read_chunk(1 << 16)
            if not chunk:
                break
            total += len(chunk)
            if total > MAX_UPLOAD:
                raise Refused(413, "the upload is larger than %d MiB" % (MAX_UPLOAD >> 20))
            chunks.append(chunk)
        data = b"".join(chunks)
        if part.filename is not None:
            if data:
                name = os.path.basename(part.filename) or part.name
                files.setdefault(part.name, []).append((name, data))
        else:
            fields[part.name] = data.decode("utf-8", "replace").strip()
    return fields, files


def field(fields, name, default, convert, check, what):
    text = fields.get(name, "")
    if text == "":
        return default
    try:
        value = convert(text)
    except ValueError:
        raise BadField("%s: '%s' is not %s" % (name, text, what))
    if not check(value):
        raise BadField("%s: '%s' is not %s" % (name, text, what))
    return value


def checked(uploads):
    """The uploads as quiltra.Data."""
    return [quiltra.Data(data) for _, data in uploads]


def watermark_job(fields, files):
    photos = files.get("photo", [])
    if len(photos) != 1:
        raise BadField("photo: upload one photo")
    position = field(fields, "position", "bottom-right", str, lambda v: v in ANCHORS, "an anchor (%s)" % ", ".join(ANCHORS))
    opacity = field(fields, "opacity", 0.8, float, lambda v: 0 <= v <= 1, "a number from 0 to 1")
    margin = field(fields, "margin", 16, int, lambda v: 0 <= v <= 10000, "a margin from 0 to 10000")
    fmt = field(fields, "format", "jpeg", str, lambda v: v in FORMATS, "jpeg or png")
    uploads = photos + files.get("logo", [])[:1]
    images = checked(uploads)
    logo = images[1] if len(images) > 1 else BADGE
    names = [n for n, _ in uploads] + ["the badge"]
    # The anchor measures x and y inward from its edges; on a centred axis
    # an offset would only push the logo off centre.
    x = 0 if position in ("top", "centre", "bottom") else margin
    y = 0 if position in ("left", "centre", "right") else margin
    try:
        data = quiltra.overlay(images[0], logo, x=x, y=y, opacity=opacity, anchor=position,
                               clip=True, orient=True, format=fmt, quality=88, background="#ffffff",
                               flatten=fmt == "jpeg", **LIMITS)
    except quiltra.Error as e:
        raise refused(e, names) from e
    return data, fmt, "stamped"


def sheet_job(fields, files):
    photos = files.get("photos", [])
    if not photos:
        raise BadField("photos: upload one or more photos")
    if len(photos) > MAX_PHOTOS:
        raise BadField("photos: at most %d photos" % MAX_PHOTOS)
    columns = field(fields, "columns", 4, int, lambda v: 1 <= v <= 32, "a column count from 1 to 32")
    cell = field(fields, "cell", 200, int, lambda v: 8 <= v <= 1024, "a cell size from 8 to 1024")
    gap = field(fields, "gap", 8, int, lambda v: 0 <= v <= 256, "a gap from 0 to 256")
    filt = field(fields, "filter", "area", str, lambda v: v in FILTERS, "a filter (%s)" % ", ".join(FILTERS))
    background = field(fields, "background", "#202020", str,
                       lambda v: re.fullmatch(r"#[0-9a-fA-F]{6}", v) is not None, "a colour #rrggbb")
    fmt = field(fields, "format", "jpeg", str, lambda v: v in FORMATS, "jpeg or png")
    images = checked(photos)
    try:
        data = quiltra.grid(images, columns=columns, cell=cell, gap=gap, margin=gap, filter=filt,
                            shrink_on_load=True, background=background, orient=True, format=fmt, quality=88, **LIMITS)
    except quiltra.Error as e:
        raise refused(e, [n for n, _ in photos]) from e
    return data, fmt, "sheet"


def error(status, message, code=None):
    return web.json_response({"error": message, "code": code}, status=status)


def endpoint(job):
    async def handle(request):
        try:
            fields, files = await read_form(request)
        except Refused as e:
            return error(e.status, str(e))
        except (ValueError, AssertionError, KeyError) as e:
            return error(400, "not a multipart form: %s" % e)
        try:
            # The library releases the GIL: the call runs on a worker thread
            # while the event loop goes on serving.
            data, fmt, stem = await asyncio.get_running_loop().run_in_executor(None, job, fields, files)
        except BadField as e:
            return error(400, str(e))
        except Refused as e:
            return error(e.status, str(e), e.code)
        mime, ext = FORMATS[fmt]
        w, h, _ = quiltra.probe(quiltra.Data(data))
        return web.Response(body=data, content_type=mime, headers={
            "Content-Disposition": 'inline; filename="%s.%s"' % (stem, ext),
            "X-Image-Size": "%dx%d" % (w, h),
            "Cache-Control": "no-store"})
    return handle


async def index(request):
    with open(os.path.join(HERE, "index.html"), "rb") as f:
        page = f.read()
    return web.Response(body=page, content_type="text/html", charset="utf-8")


async def version(request):
    return web.json_response({"quiltra": quiltra.library_version(), "anchors": ANCHORS, "filters": FILTERS})


def make_app():
    app = web.Application(client_max_size=MAX_UPLOAD)
    app.router.add_get("/", index)
    app.router.add_get("/api/version", version)
    app.router.add_post("/api/watermark", endpoint(watermark_job))
    app.router.add_post("/api/sheet", endpoint(sheet_job))
    return app


async def serve(host, port):
    runner = web.AppRunner(make_app(), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, host, port)
    await site.start()
    bound = site._server.sockets[0].getsockname()
    shown = "[%s]" % bound[0] if ":" in bound[0] else bound[0]
    print("serving on http://%s:%d/" % (shown, bound[1]), flush=True)
    try:
        await asyncio.Event().wait()
    finally:
        await runner.cleanup()


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8080)
    a = p.parse_args(argv)
    try:
        asyncio.run(serve(a.host, a.port))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
