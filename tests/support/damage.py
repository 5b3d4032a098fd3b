"""Image files that Pillow decodes all the same while it warns of the damage it read past,
for the tests of the notes the command gives of them."""

import io

from PIL import Image


def damaged_bytes(image, suffix, offset, byte, **save):
    """The bytes of an image as Pillow writes it in the format of this suffix, with the byte
    at this offset changed."""
    out = io.BytesIO()
    image.save(out, Image.registered_extensions()[f".{suffix}"], **save)
    data = bytearray(out.getvalue())
    data[offset] = byte
    return bytes(data)


def _exif():
    exif = Image.Exif()
    exif[0x010F] = "vorlane"  # the camera's maker
    return exif


# One byte changed in small files that Pillow writes, which it still decodes, warning of the
# damage it read past (Pillow 12): (suffix, offset, new byte, how it is written, the warning).
# Damage in a JPEG's entropy-coded data, which its decoder fills in, gives no warning at all.
DAMAGE_WARNED = {
    "JPEG EXIF segment cut short": ("jpg", 23, 20, {"exif": _exif()},
                                    "Corrupt EXIF data. Expecting to read 12 bytes but only got 2."),
    "TIFF RowsPerStrip count": ("tif", 86, 20, {},
                                "Metadata Warning, tag 278 had too many entries: 20, expected 1"),
}
