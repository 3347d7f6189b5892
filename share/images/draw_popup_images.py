#!/usr/bin/env python3
"""Draws the popups' and screens' pictures: icons, panels, buttons, the
loading frames and the screens' common keys (home, back, option buttons).

Run from the source tree: python3 share/images/draw_popup_images.py
The PNGs are committed; run it again after changing a drawing. Plain
Python (zlib), no imaging library: each shape is a signed distance, and
its edge is anti-aliased over one pixel.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write_png(path, w, h, px):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            r, g, b, a = px[y * w + x]
            raw += bytes((int(r + 0.5), int(g + 0.5), int(b + 0.5), int(a * 255 + 0.5)))

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        f.write(chunk(b"IEND", b""))


def rgb(hexs):
    return tuple(int(hexs[i:i + 2], 16) for i in (1, 3, 5))


# Signed distances (negative inside).
def d_circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def d_ring(cx, cy, r, t):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - t / 2


def d_rrect(x0, y0, x1, y1, r):
    cx, cy, hx, hy = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def f(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r
    return f


def d_seg(ax, ay, bx, by, t):
    def f(x, y):
        px, py, vx, vy = x - ax, y - ay, bx - ax, by - ay
        h = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
        return math.hypot(px - vx * h, py - vy * h) - t / 2
    return f


def d_poly(pts):
    # Convex polygon, points in either turning direction.
    n = len(pts)
    area = sum(pts[i][0] * pts[(i + 1) % n][1] - pts[(i + 1) % n][0] * pts[i][1] for i in range(n))
    sign = 1 if area > 0 else -1

    def f(x, y):
        d = -1e9
        for i in range(n):
            ax, ay = pts[i]
            bx, by = pts[(i + 1) % n]
            ex, ey = bx - ax, by - ay
            d = max(d, sign * ((x - ax) * ey - (y - ay) * ex) / math.hypot(ex, ey))
        return d
    return f


def d_minus(a, b):
    return lambda x, y: max(a(x, y), -b(x, y))


def d_union(*fs):
    return lambda x, y: min(f(x, y) for f in fs)


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [(0.0, 0.0, 0.0, 0.0)] * (w * h)

    def paint(self, sdf, colour, alpha=1.0):
        cr, cg, cb = rgb(colour)
        for y in range(self.h):
            for x in range(self.w):
                cov = 0.5 - sdf(x + 0.5, y + 0.5)
                if cov <= 0:
                    continue
                a = min(1.0, cov) * alpha
                r, g, b, da = self.px[y * self.w + x]
                oa = a + da * (1 - a)
                if oa <= 0:
                    continue
                self.px[y * self.w + x] = ((cr * a + r * da * (1 - a)) / oa, (cg * a + g * da * (1 - a)) / oa,
                                           (cb * a + b * da * (1 - a)) / oa, oa)
        return self

    def save(self, rel):
        write_png(os.path.join(HERE, rel), self.w, self.h, self.px)


WHITE, RED, AMBER, GREEN, BLUE, GREY = "#f8f9fa", "#e03131", "#f59f00", "#2f9e44", "#1c7ed6", "#868e96"


def sd_card(c, s, body="#495057"):
    # A memory card: a rectangle with its corner cut and contacts on top.
    k = s / 96
    card = d_poly([(24 * k, 10 * k), (62 * k, 10 * k), (76 * k, 24 * k), (76 * k, 88 * k), (24 * k, 88 * k)])
    c.paint(d_union(card), "#dee2e6")
    c.paint(d_poly([(28 * k, 14 * k), (60 * k, 14 * k), (72 * k, 26 * k), (72 * k, 84 * k), (28 * k, 84 * k)]), body)
    for i in range(4):
        x = 34 * k + i * 9 * k
        c.paint(d_rrect(x, 18 * k, x + 5 * k, 32 * k, 1.5 * k), AMBER)


def badge(c, s, colour):
    k = s / 96
    c.paint(d_circle(70 * k, 70 * k, 22 * k), "#212529")
    c.paint(d_circle(70 * k, 70 * k, 19 * k), colour)
    return k


def mark_x(c, k, cx, cy, r, t, colour=WHITE):
    c.paint(d_union(d_seg(cx - r, cy - r, cx + r, cy + r, t), d_seg(cx - r, cy + r, cx + r, cy - r, t)), colour)


def mark_bang(c, k, cx, cy, colour=WHITE):
    c.paint(d_union(d_seg(cx, cy - 10 * k, cx, cy + 3 * k, 6 * k), d_circle(cx, cy + 11 * k, 3.2 * k)), colour)


def power(c, k, cx, cy, r, colour):
    ring = d_minus(d_ring(cx, cy, r, 8 * k), d_poly([(cx - 11 * k, cy - r - 8 * k), (cx + 11 * k, cy - r - 8 * k),
                                                     (cx + 4 * k, cy), (cx - 4 * k, cy)]))
    c.paint(ring, colour)
    c.paint(d_seg(cx, cy - r - 4 * k, cx, cy - 2 * k, 8 * k), colour)


def camera(c, k, colour="#adb5bd"):
    c.paint(d_rrect(12 * k, 30 * k, 70 * k, 72 * k, 8 * k), colour)
    c.paint(d_poly([(70 * k, 44 * k), (86 * k, 34 * k), (86 * k, 68 * k), (70 * k, 58 * k)]), colour)
    c.paint(d_circle(34 * k, 51 * k, 11 * k), "#343a40")
    c.paint(d_circle(34 * k, 51 * k, 6 * k), "#74c0fc")


def icons():
    s = 80
    c = Canvas(s, s)
    sd_card(c, s)
    k = badge(c, s, BLUE)
    # A circular arrow: the card is made new.
    c.paint(d_minus(d_ring(70 * k, 70 * k, 11 * k, 5 * k), d_poly([(70 * k, 70 * k), (86 * k, 54 * k), (86 * k, 70 * k)])), WHITE)
    c.paint(d_poly([(78 * k, 56 * k), (86 * k, 66 * k), (74 * k, 68 * k)]), WHITE)
    c.save("popup/popup-L/format.png")

    c = Canvas(s, s)
    k = s / 96
    c.paint(d_rrect(14 * k, 26 * k, 74 * k, 70 * k, 6 * k), "#dee2e6")
    c.paint(d_rrect(18 * k, 30 * k, 70 * k, 66 * k, 4 * k), "#343a40")
    c.paint(d_rrect(74 * k, 40 * k, 82 * k, 56 * k, 2 * k), "#dee2e6")
    c.paint(d_rrect(22 * k, 34 * k, 34 * k, 62 * k, 2 * k), RED)
    badge(c, s, AMBER)
    mark_bang(c, k, 70 * k, 70 * k)
    c.save("popup/popup-L/error-reboot.png")

    c = Canvas(s, s)
    k = s / 96
    c.paint(d_rrect(10 * k, 22 * k, 44 * k, 36 * k, 4 * k), "#fab005")
    c.paint(d_rrect(10 * k, 28 * k, 86 * k, 78 * k, 6 * k), "#fcc419")
    c.paint(d_rrect(16 * k, 40 * k, 80 * k, 72 * k, 4 * k), "#ffe066")
    badge(c, s, RED)
    mark_bang(c, k, 70 * k, 70 * k)
    c.save("popup/popup-L/folder-empty.png")

    c = Canvas(s, s)
    k = s / 96
    c.paint(d_rrect(8 * k, 18 * k, 88 * k, 72 * k, 8 * k), "#343a40")
    c.paint(d_rrect(12 * k, 22 * k, 84 * k, 68 * k, 6 * k), "#495057")
    c.paint(d_circle(30 * k, 45 * k, 8 * k), RED)
    c.paint(d_circle(52 * k, 45 * k, 8 * k), AMBER)
    c.paint(d_circle(30 * k, 45 * k, 3 * k), WHITE)
    c.paint(d_rrect(36 * k, 74 * k, 60 * k, 84 * k, 3 * k), "#343a40")
    c.save("popup/popup-L/event.png")

    s = 96
    for name, colour, mark in (("popup-memory-unsupported", AMBER, "?"), ("popup-memory-error", RED, "!"),
                               ("popup-memory-x", GREY, "x")):
        c = Canvas(s, s)
        sd_card(c, s)
        k = badge(c, s, colour)
        if mark == "!":
            mark_bang(c, k, 70 * k, 70 * k)
        elif mark == "x":
            mark_x(c, k, 70 * k, 70 * k, 8 * k, 6 * k)
        else:
            c.paint(d_minus(d_ring(70 * k, 65 * k, 7 * k, 5 * k), d_poly([(60 * k, 66 * k), (70 * k, 66 * k), (70 * k, 80 * k), (60 * k, 80 * k)])), WHITE)
            c.paint(d_seg(70 * k, 72 * k, 70 * k, 75 * k, 5 * k), WHITE)
            c.paint(d_circle(70 * k, 82 * k, 3 * k), WHITE)
        c.save("popup/full/%s.png" % name)

    c = Canvas(s, s)
    k = s / 96
    power(c, k, 48 * k, 52 * k, 30 * k, RED)
    c.save("popup/full/off-icon.png")

    c = Canvas(s, s)
    k = s / 96
    c.paint(d_rrect(30 * k, 8 * k, 50 * k, 70 * k, 10 * k), "#dee2e6")
    c.paint(d_circle(40 * k, 74 * k, 16 * k), "#dee2e6")
    c.paint(d_circle(40 * k, 74 * k, 11 * k), RED)
    c.paint(d_rrect(36 * k, 24 * k, 44 * k, 72 * k, 4 * k), RED)
    for i in range(3):
        c.paint(d_seg(54 * k, (20 + i * 12) * k, 62 * k, (20 + i * 12) * k, 3 * k), "#dee2e6")
    power(c, k, 74 * k, 70 * k, 12 * k, AMBER)
    c.save("popup/full/high temperature off-icon.png")

    c = Canvas(s, s)
    k = s / 96
    c.paint(d_rrect(10 * k, 10 * k, 86 * k, 86 * k, 14 * k), BLUE)
    c.paint(d_minus(d_rrect(30 * k, 24 * k, 66 * k, 60 * k, 16 * k), d_rrect(42 * k, 34 * k, 56 * k, 50 * k, 7 * k)), WHITE)
    c.paint(d_rrect(30 * k, 30 * k, 42 * k, 74 * k, 2 * k), WHITE)
    c.save("popup/full/file-damage.png")

    for name, colour, ok in (("back-connection", GREEN, True), ("back-separate", RED, False)):
        c = Canvas(s, s)
        k = s / 96
        camera(c, k)
        k = badge(c, s, colour)
        if ok:
            c.paint(d_union(d_seg(60 * k, 70 * k, 67 * k, 77 * k, 6 * k), d_seg(67 * k, 77 * k, 80 * k, 63 * k, 6 * k)), WHITE)
        else:
            mark_x(c, k, 70 * k, 70 * k, 8 * k, 6 * k)
        c.save("popup/backcamera/%s.png" % name)

    c = Canvas(s, s)
    k = s / 96
    c.paint(d_circle(48 * k, 52 * k, 34 * k), "#343a40")
    c.paint(d_circle(48 * k, 44 * k, 16 * k), GREEN)
    c.paint(d_poly([(36 * k, 52 * k), (60 * k, 52 * k), (48 * k, 76 * k)]), GREEN)
    c.paint(d_circle(48 * k, 44 * k, 6 * k), "#343a40")
    c.save("popup/full/gps-on.png")


def panels_and_buttons():
    for name, w, h in (("panel-l", 400, 220), ("panel-m", 300, 140), ("panel-guide", 420, 232),
                       ("panel-lang", 400, 240)):
        c = Canvas(w, h)
        c.paint(d_rrect(0, 0, w, h, 14), "#495057")
        c.paint(d_rrect(2, 2, w - 2, h - 2, 12), "#212529")
        c.save("popup/%s.png" % name)
    for name, w, h, fill in (("button-n", 150, 48, "#1c7ed6"), ("button-p", 150, 48, "#f76707"),
                             ("button-g-n", 150, 48, "#495057"), ("button-g-p", 150, 48, "#f76707"),
                             ("lang-n", 170, 56, "#343a40"), ("lang-p", 170, 56, "#f76707")):
        c = Canvas(w, h)
        c.paint(d_rrect(0, 0, w, h, 10), "#0b1a2a", 0.6)
        c.paint(d_rrect(1, 1, w - 1, h - 2, 9), fill)
        c.save("popup/%s.png" % name)
    for name, fill in (("close-n", "#495057"), ("close-p", "#f76707")):
        c = Canvas(38, 38)
        c.paint(d_circle(19, 19, 17), fill)
        mark_x(c, 1, 19, 19, 7, 3.5)
        c.save("popup/%s.png" % name)


def loading():
    # Eight dots on a circle; frame n lights dot n and fades the ones behind.
    s = 80
    for n in range(8):
        c = Canvas(s, s)
        for i in range(8):
            a = (i / 8) * 2 * math.pi - math.pi / 2
            age = (n - i) % 8
            alpha = max(0.2, 1.0 - age * 0.18)
            c.paint(d_circle(40 + 28 * math.cos(a), 40 + 28 * math.sin(a), 7 if age == 0 else 6), WHITE, alpha)
        c.save("loading/loading%02d.png" % (n + 1))


def common_keys():
    # Home and back in the screens' top corners; an option button's face;
    # the sound on/off picture of an option shown as an image.
    for look, fill in (("n", "#343a40"), ("p", "#f76707")):
        c = Canvas(48, 40)
        c.paint(d_rrect(0, 0, 48, 40, 8), fill)
        c.paint(d_poly([(24, 8), (38, 20), (10, 20)]), WHITE)
        c.paint(d_rrect(14, 19, 34, 32, 1.5), WHITE)
        c.paint(d_rrect(21, 24, 27, 32, 1), fill)
        c.save("common/home-%s.png" % look)
        c = Canvas(48, 40)
        c.paint(d_rrect(0, 0, 48, 40, 8), fill)
        c.paint(d_union(d_seg(14, 20, 24, 10, 4.5), d_seg(14, 20, 24, 30, 4.5), d_seg(14, 20, 36, 20, 4.5)), WHITE)
        c.save("common/back-%s.png" % look)
        c = Canvas(216, 52)
        c.paint(d_rrect(0, 0, 216, 52, 10), "#0b1a2a", 0.6)
        c.paint(d_rrect(1, 1, 215, 50, 9), fill)
        c.paint(d_poly([(198, 20), (206, 26), (198, 32)]), "#adb5bd")
        c.save("common/option-%s.png" % look)
    for name, on in (("sound-on", True), ("sound-off", False)):
        c = Canvas(40, 40)
        c.paint(d_union(d_rrect(5, 14, 14, 26, 1), d_poly([(12, 14), (22, 6), (22, 34), (12, 26)])), WHITE)
        if on:
            c.paint(d_minus(d_ring(22, 20, 8, 3), d_poly([(0, 0), (22, 0), (22, 40), (0, 40)])), WHITE)
            c.paint(d_minus(d_ring(22, 20, 14, 3), d_poly([(0, 0), (22, 0), (22, 40), (0, 40)])), WHITE)
        else:
            mark_x(c, 1, 31, 20, 5, 3, RED)
        c.save("common/%s.png" % name)


if __name__ == "__main__":
    icons()
    panels_and_buttons()
    loading()
    common_keys()
