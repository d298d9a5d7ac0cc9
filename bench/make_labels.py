#!/usr/bin/env python3
"""Writes a PDF of N distinct 4x6 inch shipping labels, for the filter's benchmarks.

usage: bench/make_labels.py [--letter] [--tracking] PAGES OUT.pdf

With --letter every label lies on a US-letter page, turned a quarter counter-clockwise in the
page's top half, as carriers hand labels out for office printers.

Every page differs the way a real carrier batch does: its own sender and recipient
addresses, tracking number, routing code, Interleaved 2 of 5 barcode, a 2-D symbol of
square modules, and ruled boxes. Text uses the standard Helvetica fonts (not embedded, so
the renderer substitutes a system font, as for many label printing applications); content
streams are Flate-compressed like those that label software writes. Output is the same for
the same PAGES. Only Python's standard library is used.

With --tracking the tracking numbers, which the barcodes carry, are printed one a line in page
order, so a reader of the printed labels can tell which page each one is.
"""

import random
import sys
import zlib

WIDTH, HEIGHT = 288, 432  # points: 4 x 6 inches
LETTER = 612, 792
# The label turned a quarter counter-clockwise, centred across the letter page's top half.
LETTER_PLACEMENT = b"q 0 1 -1 0 522 450 cm\n"

FIRST = ["Ada", "Bruno", "Carmen", "Dmitri", "Elena", "Farid", "Greta", "Hiro", "Ines", "Jonas",
         "Kaia", "Luis", "Mei", "Nils", "Olga", "Pavel", "Quinn", "Rosa", "Sven", "Tomas"]
LAST = ["Alvarez", "Becker", "Chen", "Dubois", "Eriksen", "Fischer", "Garcia", "Hansen", "Ivanova",
        "Jensen", "Kowalski", "Larsen", "Moreau", "Novak", "Olsen", "Petrov", "Rossi", "Schmidt"]
STREETS = ["Harbour Road", "Mill Lane", "Station Street", "Elm Avenue", "Quarry Way", "King Street",
           "Orchard Close", "Bridge Road", "Market Place", "Canal Walk", "Hill Crescent"]
CITIES = [("Leeds", "LS1"), ("Bristol", "BS2"), ("Norwich", "NR3"), ("Cardiff", "CF10"),
          ("York", "YO1"), ("Exeter", "EX4"), ("Glasgow", "G2"), ("Belfast", "BT1"), ("Bath", "BA1")]
SERVICES = ["PRIORITY", "EXPRESS 12:00", "STANDARD", "ECONOMY", "NEXT DAY"]

# Interleaved 2 of 5: each digit as five elements, 1 = wide.
ITF = ["00110", "10001", "01001", "11000", "00101", "10100", "01100", "00011", "10010", "01010"]


def esc(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def text(font, size, x, y, s):
    return f"BT /{font} {size} Tf {x:.1f} {y:.1f} Td ({esc(s)}) Tj ET\n"


def itf_bars(digits, x, y, height, narrow=1.1, wide=2.75):
    """Interleaved 2 of 5 bars as filled rectangles; returns the drawing and its width."""
    if len(digits) % 2:
        digits = "0" + digits
    elements = [(narrow, True), (narrow, False), (narrow, True), (narrow, False)]  # start
    for a, b in zip(digits[0::2], digits[1::2]):
        for bar, space in zip(ITF[int(a)], ITF[int(b)]):
            elements.append((wide if bar == "1" else narrow, True))
            elements.append((wide if space == "1" else narrow, False))
    elements += [(wide, True), (narrow, False), (narrow, True)]  # stop
    out, pos = [], x
    for w, dark in elements:
        if dark:
            out.append(f"{pos:.2f} {y:.2f} {w:.2f} {height:.2f} re\n")
        pos += w
    return "".join(out) + "f\n", pos - x


def grid_symbol(rng, x, y, modules, size):
    """A square 2-D symbol: finder edges plus pseudo-random modules."""
    out = []
    for r in range(modules):
        for c in range(modules):
            edge = c == 0 or r == 0 or (r == modules - 1 and c % 2 == 0) or (c == modules - 1 and r % 2 == 0)
            if edge or rng.random() < 0.5:
                out.append(f"{x + c * size:.2f} {y + r * size:.2f} {size:.2f} {size:.2f} re\n")
    return "".join(out) + "f\n"


def page_content(n):
    rng = random.Random(n * 7919 + 17)
    sender = f"{rng.choice(FIRST)} {rng.choice(LAST)}"
    recipient = f"{rng.choice(FIRST)} {rng.choice(LAST)}"
    s_city, s_code = rng.choice(CITIES)
    r_city, r_code = rng.choice(CITIES)
    tracking = f"{rng.randrange(10**13):013d}{n % 10}"
    weight = f"{rng.uniform(0.2, 29.9):.1f} KG"
    route = f"{r_code} {rng.randrange(1, 99):02d}-{rng.choice('ABCDEFGH')}{rng.randrange(10)}"

    c = ["0 g 1 w\n"]
    # Boxes: outer frame and the section rules.
    c.append("6 6 276 420 re S\n6 352 m 282 352 l S\n6 250 m 282 250 l S\n6 150 m 282 150 l S\n")
    c.append("180 352 m 180 426 l S\n200 150 m 200 250 l S\n")
    c.append(text("F1", 7, 12, 414, "FROM:"))
    c.append(text("F1", 8, 12, 402, sender))
    c.append(text("F1", 8, 12, 391, f"{rng.randrange(1, 250)} {rng.choice(STREETS)}"))
    c.append(text("F1", 8, 12, 380, f"{s_city} {s_code} {rng.randrange(1, 9)}{rng.choice('ABDEFG')}{rng.choice('HJLNPQ')}"))
    c.append(text("F1", 8, 12, 369, f"Tel. 0{rng.randrange(10**9, 10**10)}"))
    c.append(text("F2", 14, 188, 400, rng.choice(SERVICES).split()[0]))
    c.append(text("F1", 9, 188, 384, weight))
    c.append(text("F1", 7, 188, 370, f"{rng.randrange(1, 32):02d}/12/2026"))
    c.append(text("F1", 7, 12, 338, "SHIP TO:"))
    c.append(text("F2", 13, 12, 320, recipient.upper()))
    c.append(text("F1", 11, 12, 303, f"{rng.randrange(1, 250)} {rng.choice(STREETS)}"))
    c.append(text("F1", 11, 12, 288, f"Flat {rng.randrange(1, 60)}"))
    c.append(text("F2", 16, 12, 266, f"{r_city.upper()} {r_code} {rng.randrange(1, 9)}{rng.choice('ABDEFG')}{rng.choice('HJLNPQ')}"))
    c.append(text("F2", 26, 14, 208, route))
    c.append(text("F1", 8, 14, 188, f"Sort {rng.randrange(100, 999)}  Zone {rng.choice('NSEW')}{rng.randrange(1, 9)}"))
    c.append(text("F1", 8, 14, 172, f"Ref. {rng.randrange(10**6, 10**7)}  Pieces 1/{rng.randrange(1, 4)}"))
    c.append(grid_symbol(rng, 212, 160, 24, 2.8))
    bars, width = itf_bars(tracking, 0, 0, 0)
    x0 = (WIDTH - width) / 2
    bars, _ = itf_bars(tracking, x0, 44, 92)
    c.append(bars)
    c.append(text("F1", 10, 70, 28, " ".join(tracking[i:i + 4] for i in range(0, len(tracking), 4))))
    c.append(text("F1", 6, 12, 14, f"Label {n + 1}  generated for benchmarking"))
    return "".join(c).encode("ascii"), tracking


def make_pdf(pages, letter=False):
    objects = []  # object n is objects[n - 1], as bytes

    def add(body):
        objects.append(body)
        return len(objects)

    catalog = add(b"")
    pages_obj = add(b"")
    font1 = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    font2 = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>")
    kids = []
    for n in range(pages):
        body, _ = page_content(n)
        if letter:
            body = LETTER_PLACEMENT + body + b"Q\n"
        data = zlib.compress(body, 6)
        content = add(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream")
        kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %d %d] /Resources << /Font << /F1 %d 0 R "
                        b"/F2 %d 0 R >> >> /Contents %d 0 R >>" % (pages_obj, *(LETTER if letter else (WIDTH, HEIGHT)),
                                                                    font1, font2, content)))
    objects[catalog - 1] = b"<< /Type /Catalog /Pages %d 0 R >>" % pages_obj
    objects[pages_obj - 1] = (b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) +
                              b"] /Count %d >>" % pages)

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, catalog, xref)
    return bytes(out)


def main():
    args = sys.argv[1:]
    letter = "--letter" in args
    tracking = "--tracking" in args
    args = [a for a in args if a not in ("--letter", "--tracking")]
    if len(args) != 2 or not args[0].isdigit() or int(args[0]) < 1:
        sys.exit("usage: make_labels.py [--letter] [--tracking] PAGES OUT.pdf")
    with open(args[1], "wb") as f:
        f.write(make_pdf(int(args[0]), letter))
    if tracking:
        for n in range(int(args[0])):
            print(page_content(n)[1])


if __name__ == "__main__":
    main()
