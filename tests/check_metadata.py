"""Prints what Pillow reads of an image's metadata, one "key=value" line each:
the EXIF tags the metadata tests look at, the number of IFD1 (thumbnail)
tags, the ICC profile and the XMP packet as hex (empty when absent).

    python3 check_metadata.py FILE
"""
import sys

from PIL import ExifTags, Image

im = Image.open(sys.argv[1])
exif = im.getexif()
sub = exif.get_ifd(ExifTags.IFD.Exif)
gps = exif.get_ifd(ExifTags.IFD.GPSInfo)
values = {
    "make": exif.get(0x010F),
    "copyright": exif.get(0x8298),
    "orientation": exif.get(0x0112),
    "pixel_x": sub.get(0xA002),
    "pixel_y": sub.get(0xA003),
    "date_original": sub.get(0x9003),
    "gps_latitude": gps.get(2),
    "ifd1_tags": len(exif.get_ifd(ExifTags.IFD.IFD1)),
    "icc": (im.info.get("icc_profile") or b"").hex(),
}
xmp = im.info.get("xmp") or im.info.get("XML:com.adobe.xmp") or b""
if not xmp and hasattr(im, "applist"):  # JPEG: the APP1 segment itself
    for marker, data in im.applist:
        if marker == "APP1" and data.startswith(b"http://ns.adobe.com/xap/1.0/\0"):
            xmp = data[29:]
            break
values["xmp"] = (xmp.encode() if isinstance(xmp, str) else xmp).hex()
for key, value in values.items():
    print(f"{key}={'' if value is None else value}")
