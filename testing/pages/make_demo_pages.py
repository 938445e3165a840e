#!/usr/bin/env python3
"""Newspaper-like PDF pages for the reader's tests and its demo paper, drawn with reportlab.

  make_demo_pages.py OUT_DIR [COUNT]

Writes demo1.pdf .. demoN.pdf (a headline, columns of text, boxes and a photo-like gradient on
an A4 page) and dense.pdf (small type, thin rules and many shapes filling the whole page).
"""
import os
import sys

from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas

WORDS = ("morning edition river harbour market council weather bridge season report "
         "station garden railway library festival").split()


def text_line(seed, n):
    return " ".join(WORDS[(seed * 7 + i * 3) % len(WORDS)] for i in range(n))


def demo(path, number):
    c = canvas.Canvas(path, pagesize=A4)
    w, h = A4
    c.setFont("Helvetica-Bold", 30)
    c.drawString(40, h - 70, "Demo Paper - page %d" % number)
    c.setLineWidth(2)
    c.line(40, h - 85, w - 40, h - 85)
    for col in range(3):
        x = 40 + col * (w - 80) / 3
        c.setFont("Times-Roman", 10)
        for row in range(45):
            c.drawString(x, h - 110 - row * 13, text_line(number + col + row, 5))
    for i in range(12):
        c.setFillColorRGB(i / 12.0, 0.3, 1 - i / 12.0)
        c.rect(40 + i * 42, 120, 40, 60, fill=1, stroke=0)
    c.setFillColorRGB(0.9, 0.1, 0.1)
    c.circle(w / 2, 70, 30, fill=1)
    c.showPage()
    c.save()


def dense(path):
    c = canvas.Canvas(path, pagesize=A4)
    w, h = A4
    c.setLineWidth(0.2)
    for row in range(110):
        y = h - 20 - row * 7.4
        c.setFont("Helvetica", 6)
        c.drawString(15, y, text_line(row, 24))
        c.line(15, y - 1.5, w - 15, y - 1.5)
    for i in range(200):
        c.setStrokeColorRGB((i % 7) / 7.0, (i % 5) / 5.0, (i % 3) / 3.0)
        c.circle((i * 37) % w, (i * 53) % h, 3 + i % 11, fill=0)
    c.showPage()
    c.save()


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    os.makedirs(out, exist_ok=True)
    for n in range(1, count + 1):
        demo(os.path.join(out, "demo%d.pdf" % n), n)
    dense(os.path.join(out, "dense.pdf"))


if __name__ == "__main__":
    main()
