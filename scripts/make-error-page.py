#!/usr/bin/env python3
"""Writes the reader's error page, error.pdf: a sheet with a red warning sign, drawn with
paths only (no fonts) in the page's upper part, which a page fitted to the window's
width shows first; shown in place of a page that cannot be shown.

    scripts/make-error-page.py nuvel/reader/files/error.pdf
"""
import sys

W, H = 595, 842


def circle(cx, cy, r):
    k = 0.5523 * r
    return (f"{cx + r} {cy} m "
            f"{cx + r} {cy + k} {cx + k} {cy + r} {cx} {cy + r} c "
            f"{cx - k} {cy + r} {cx - r} {cy + k} {cx - r} {cy} c "
            f"{cx - r} {cy - k} {cx - k} {cy - r} {cx} {cy - r} c "
            f"{cx + k} {cy - r} {cx + r} {cy - k} {cx + r} {cy} c h")


def content():
    ops = [
        # A pale ground, so that the sheet on it reads as a page.
        f"0.90 0.93 0.97 rg 0 0 {W} {H} re f",
        # The sheet with its folded corner.
        "1 1 1 rg 0.45 0.50 0.58 RG 6 w 1 j",
        "187 481 m 407 481 l 407 751 l 357 801 l 187 801 l h B",
        "357 801 m 357 751 l 407 751 l S",
        # Its lines of text, greyed.
        "0.78 0.81 0.86 rg",
    ]
    for i, width in enumerate([130, 180, 160, 180, 110, 170, 140]):
        ops.append(f"217 {731 - i * 30} {width} 12 re f")
    ops += [
        # The warning sign over its lower right corner.
        "0.82 0.16 0.14 rg 1 1 1 RG 8 w",
        circle(392, 500, 74) + " B",
        "1 1 1 rg",
        "381 518 22 60 re f",
        circle(392, 485, 12) + " f",
    ]
    return ("\n".join(ops) + "\n").encode("ascii")


def pdf():
    stream = content()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {W} {H}] /Contents 4 0 R /Resources << >> >>".encode(),
        b"<< /Length " + str(len(stream)).encode() + b" >>\nstream\n" + stream + b"endstream",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{n} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for o in offsets:
        out += f"{o:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return out


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(pdf())
