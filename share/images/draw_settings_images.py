#!/usr/bin/env python3
"""Draws the settings screens' pictures: the speaker's six level pictures and
the voice-recording button in its on and off looks (normal and pressed),
the memory card's four space splits (a bar in the three recording colours)
the touch test's target, the clock's fields and step keys, the camera
page's mirror button and the information page's language icon (a set for
Korean and English, and one for Japanese).

Run from the source tree: python3 share/images/draw_settings_images.py
The PNGs are committed; run it again after changing a drawing.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from draw_popup_images import GREEN, GREY, RED, WHITE, Canvas, d_circle, d_ring, d_rrect, d_seg, d_union  # noqa: E402


def volume_levels():
    # Five rising bars; level n lights the first n, level 0 adds a red cross.
    for level in range(6):
        c = Canvas(120, 40)
        for i in range(5):
            x0 = 8 + i * 22
            top = 32 - 6 * (i + 1)
            c.paint(d_rrect(x0, top, x0 + 16, 36, 2), GREEN if i < level else "#495057")
        if level == 0:
            c.paint(d_union(d_seg(4, 4, 20, 20, 3), d_seg(20, 4, 4, 20, 3)), RED)
        c.save("volum/Volum-Level-%d.png" % level)


def microphone(c, cx, cy, colour):
    c.paint(d_rrect(cx - 7, cy - 16, cx + 7, cy + 4, 7), colour)
    c.paint(d_seg(cx - 11, cy - 2, cx - 11, cy + 2, 2.2), colour)
    c.paint(d_seg(cx + 11, cy - 2, cx + 11, cy + 2, 2.2), colour)
    c.paint(d_seg(cx - 11, cy + 2, cx, cy + 11, 2.2), colour)
    c.paint(d_seg(cx + 11, cy + 2, cx, cy + 11, 2.2), colour)
    c.paint(d_seg(cx, cy + 11, cx, cy + 17, 2.2), colour)


def voice_buttons():
    for state, mic in (("on", GREEN), ("off", GREY)):
        for look, face in (("n", "#343a40"), ("p", "#f76707")):
            c = Canvas(216, 52)
            c.paint(d_rrect(0, 0, 216, 52, 10), "#495057")
            c.paint(d_rrect(2, 2, 214, 50, 8), face)
            microphone(c, 30, 26, WHITE if look == "p" else mic)
            if state == "off":
                c.paint(d_seg(14, 44, 46, 8, 2.5), RED)
            c.save("volum/voice-rec-%s-%s.png" % (state, look))


# Continuous, parking and event recordings: the colours of the share labels
# under the bar (main_menu_set_mem.xml).
SHARE_COLOURS = ("#4dabf7", "#69db7c", "#ff6b6b")
SPLITS = ((60, 30, 10), (30, 60, 10), (80, 10, 10), (40, 10, 50))


def memory_splits():
    for n, split in enumerate(SPLITS, start=1):
        for look, face in (("n", "#343a40"), ("p", "#f76707")):
            c = Canvas(216, 40)
            c.paint(d_rrect(0, 0, 216, 40, 8), face)
            x = 8.0
            for share, colour in zip(split, SHARE_COLOURS):
                w = 200.0 * share / 100
                c.paint(d_rrect(x + 1, 9, x + w - 1, 31, 3), colour)
                x += w
            c.save("memory/%d-%s.png" % (n, look))


def touch_target():
    c = Canvas(48, 48)
    c.paint(d_ring(24, 24, 18, 3), RED)
    c.paint(d_ring(24, 24, 8, 3), WHITE)
    c.paint(d_seg(24, 2, 24, 46, 2), WHITE)
    c.paint(d_seg(2, 24, 46, 24, 2), WHITE)
    c.save("touch/pointer.png")


def d_triangle(ax, ay, bx, by, cx, cy):
    # Inside when on the inner side of all three edges, whichever way round.
    mx, my = (ax + bx + cx) / 3, (ay + by + cy) / 3

    def edge(px, py, qx, qy):
        ex, ey = qx - px, qy - py
        n = (ex * ex + ey * ey) ** 0.5
        sign = 1 if ((mx - px) * ey - (my - py) * ex) < 0 else -1
        return lambda x, y: sign * ((x - px) * ey - (y - py) * ex) / n
    edges = (edge(ax, ay, bx, by), edge(bx, by, cx, cy), edge(cx, cy, ax, ay))
    return lambda x, y: max(e(x, y) for e in edges)


def clock_keys():
    # A field: plain, and selected (the field "up" and "down" change).
    # The zone's field is drawn at its own width: a stretched corner shows.
    for name, w in (("field", 96), ("zone", 448)):
        for look, face, rim in (("n", "#343a40", "#495057"), ("s", "#343a40", "#f76707")):
            c = Canvas(w, 48)
            c.paint(d_rrect(0, 0, w, 48, 8), rim)
            c.paint(d_rrect(3, 3, w - 3, 45, 6), face)
            c.save("clock/%s-%s.png" % (name, look))
    for name, up in (("up", True), ("down", False)):
        for look, face in (("n", "#343a40"), ("p", "#f76707")):
            c = Canvas(80, 56)
            c.paint(d_rrect(0, 0, 80, 56, 10), "#495057")
            c.paint(d_rrect(2, 2, 78, 54, 8), face)
            if up:
                c.paint(d_triangle(40, 14, 22, 42, 58, 42), WHITE)
            else:
                c.paint(d_triangle(40, 42, 58, 14, 22, 14), WHITE)
            c.save("clock/%s-%s.png" % (name, look))


def mirror_buttons():
    # A rear camera between two arrows pointing apart: the picture flipped.
    # The Japanese set puts the arrows under the camera, as its wider
    # labels need the row above.
    for sub, arrows_y in (("", 14), ("japan/", 40)):
        for look, face in (("n", "#343a40"), ("p", "#f76707")):
            c = Canvas(216, 52)
            c.paint(d_rrect(0, 0, 216, 52, 10), "#495057")
            c.paint(d_rrect(2, 2, 214, 50, 8), face)
            body_y = 30 if arrows_y == 14 else 20
            c.paint(d_rrect(18, body_y - 8, 38, body_y + 8, 3), WHITE)
            c.paint(d_circle(28, body_y, 4), "#343a40" if look == "n" else "#f76707")
            c.paint(d_seg(8, arrows_y, 48, arrows_y, 2), WHITE)
            c.paint(d_triangle(6, arrows_y, 12, arrows_y - 5, 12, arrows_y + 5), WHITE)
            c.paint(d_triangle(50, arrows_y, 44, arrows_y - 5, 44, arrows_y + 5), WHITE)
            c.save("camera-setting/%scamera setting-back-reversal-%s.png" % (sub, look))


def language_icons():
    # A globe; the Japanese one with a red sun on it.
    for sub in ("", "japan/"):
        c = Canvas(40, 40)
        c.paint(d_ring(20, 20, 16, 2.5), WHITE)
        c.paint(d_seg(4, 20, 36, 20, 2), WHITE)
        c.paint(d_ring(20, 20, 7, 2), WHITE)
        if sub:
            c.paint(d_circle(20, 20, 6), RED)
        c.save("info/%sinfo-language-icon.png" % sub)


if __name__ == "__main__":
    volume_levels()
    voice_buttons()
    memory_splits()
    touch_target()
    clock_keys()
    mirror_buttons()
    language_icons()
