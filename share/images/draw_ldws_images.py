#!/usr/bin/env python3
"""Draws the lane-warning screen's pictures (share/images/calibration/): the
arrows, the calibration-bar buttons, the guide lines, the tire marks tire00 ..
tire10 and the warning's six loudness pictures.

Run from the source tree: python3 share/images/draw_ldws_images.py
The PNGs are committed; run it again after changing a drawing. Whatever the
road should show through is painted in the colour key (75, 81, 97), which the
LCD controller replaces by the live picture.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from draw_popup_images import GREEN, RED, WHITE, Canvas, d_poly, d_rrect, d_seg, d_union  # noqa: E402

KEY = "#4b5161"
FACE = {"n": "#343a40", "p": "#f76707"}
YELLOW, CYAN = "#fcc419", "#22b8cf"
TIRE, TREAD = "#212529", "#868e96"


def key_canvas(w, h):
    return Canvas(w, h).paint(lambda x, y: -1, KEY)


def button(w, h, look):
    c = Canvas(w, h)
    c.paint(d_rrect(0, 0, w, h, 8), "#495057")
    c.paint(d_rrect(2, 2, w - 2, h - 2, 6), FACE[look])
    return c


def arrows():
    # 48 x 48: a triangle pointing its way; wide / narrow: two facing pairs.
    tri = {
        "left": [(14, 24), (32, 12), (32, 36)],
        "right": [(34, 24), (16, 12), (16, 36)],
        "up": [(24, 13), (12, 32), (36, 32)],
        "down": [(24, 35), (12, 16), (36, 16)],
    }
    for name, pts in tri.items():
        for look in "np":
            button(48, 48, look).paint(d_poly(pts), WHITE).save("calibration/%s_%s.png" % (name, look))
    for name, outward in (("wide", True), ("narrow", False)):
        for look in "np":
            c = button(48, 48, look)
            if outward:
                c.paint(d_poly([(6, 24), (18, 15), (18, 33)]), WHITE)
                c.paint(d_poly([(42, 24), (30, 15), (30, 33)]), WHITE)
            else:
                c.paint(d_poly([(21, 24), (9, 15), (9, 33)]), WHITE)
                c.paint(d_poly([(27, 24), (39, 15), (39, 33)]), WHITE)
            c.paint(d_seg(24, 10, 24, 38, 2), YELLOW)
            c.save("calibration/%s-%s.png" % (name, look))
    for look in "np":
        button(140, 40, look).save("calibration/func_%s.png" % look)
        button(150, 40, look).save("calibration/bar_%s.png" % look)


def tire_shape(c, x0, y0, w, h):
    c.paint(d_rrect(x0, y0, x0 + w, y0 + h, 4), TIRE)
    for i in range(1, 5):
        y = y0 + i * h / 5
        c.paint(d_seg(x0 + 3, y - 2, x0 + w - 3, y + 2, 1.5), TREAD)


def bar_buttons():
    # 88 x 44: a small road with what the step places, in its colour.
    for look in "np":
        def road():
            c = button(88, 44, look)
            c.paint(d_seg(30, 8, 12, 38, 2), "#adb5bd")
            c.paint(d_seg(58, 8, 76, 38, 2), "#adb5bd")
            return c
        road().paint(d_seg(8, 32, 80, 32, 3), GREEN).save("calibration/bline_%s.png" % look)
        road().paint(d_seg(8, 12, 80, 12, 3), YELLOW).save("calibration/vline_%s.png" % look)
        c = road().paint(d_seg(8, 34, 80, 34, 2), GREEN)
        tire_shape(c, 16, 22, 10, 18)
        tire_shape(c, 62, 22, 10, 18)
        c.save("calibration/tire_%s.png" % look)
        c = road().paint(d_seg(8, 34, 80, 34, 2), GREEN)
        tire_shape(c, 16, 22, 10, 18)
        c.paint(d_poly([(28, 31), (38, 25), (38, 37)]), CYAN)
        c.save("calibration/ltire_%s.png" % look)
        c = road().paint(d_seg(8, 34, 80, 34, 2), GREEN)
        tire_shape(c, 62, 22, 10, 18)
        c.paint(d_poly([(60, 31), (50, 25), (50, 37)]), CYAN)
        c.save("calibration/rtire_%s.png" % look)


def lines():
    # 400 x 4, dashed over the colour key.
    for name, colour in (("hline", YELLOW), ("bonnet", GREEN)):
        c = key_canvas(400, 4)
        c.paint(d_union(*[d_rrect(x, 0, x + 14, 4, 1) for x in range(0, 400, 20)]), colour)
        c.save("calibration/%s.png" % name)


def tire_marks():
    # 30 x 44: the tire and, under it, a scale of eleven ticks with the
    # offset's tick lit (5 in the middle is neutral).
    for off in range(11):
        c = key_canvas(30, 44)
        tire_shape(c, 5, 2, 20, 32)
        for i in range(11):
            x = 3 + i * 2.4
            c.paint(d_seg(x, 38, x, 42, 1.2), CYAN if i == off else "#dee2e6")
        c.save("calibration/tire%02d_n.png" % off)


def sound_levels():
    # 150 x 40: a speaker and five rising bars, the first N lit; 0 crossed.
    for level in range(6):
        for look in "np":
            c = button(150, 40, look)
            c.paint(d_rrect(14, 15, 22, 25, 1), WHITE)
            c.paint(d_poly([(20, 20), (32, 8), (32, 32)]), WHITE)
            for i in range(5):
                x0 = 50 + i * 19
                top = 30 - 4 * (i + 1)
                c.paint(d_rrect(x0, top, x0 + 13, 33, 2), GREEN if i < level else "#6c757d")
            if level == 0:
                c.paint(d_union(d_seg(36, 12, 46, 28, 2.5), d_seg(46, 12, 36, 28, 2.5)), RED)
            c.save("calibration/sound%d_%s.png" % (level, look))


if __name__ == "__main__":
    arrows()
    bar_buttons()
    lines()
    tire_marks()
    sound_levels()
