#!/usr/bin/env python3
"""Draws the main menu's and the live view's pictures: the menu tiles and
their eight icons, the live view's bottom-bar buttons (each in its normal
and pressed look), the top bar's indicators, the lane-departure arrows and
the cover that hides the live picture under another screen.

Run from the source tree: python3 share/images/draw_screen_images.py
The PNGs are committed; run it again after changing a drawing. It uses the
shapes of draw_popup_images.py.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from draw_popup_images import (AMBER, BLUE, GREEN, GREY, RED, WHITE, Canvas, camera, d_circle, d_minus,  # noqa: E402
                               d_poly, d_ring, d_rrect, d_seg, d_union, mark_x, power, sd_card, write_png)

ORANGE, DARK, FACE = "#f76707", "#212529", "#343a40"


def solid(rel, w, h, colour):
    r, g, b = int(colour[1:3], 16), int(colour[3:5], 16), int(colour[5:7], 16)
    write_png(os.path.join(os.path.dirname(os.path.abspath(__file__)), rel), w, h, [(r, g, b, 1.0)] * (w * h))


# ---- Menu icons, 64 x 64 ----

def icon_live(c):
    camera(c, 64 / 96, "#dee2e6")
    c.paint(d_circle(52, 14, 6), RED)


def icon_camera(c):
    camera(c, 64 / 96, "#adb5bd")
    gear(c, 46, 46, 11, AMBER)


def gear(c, cx, cy, r, colour):
    import math
    teeth = [d_poly([(cx + (r + 4) * math.cos(a) - 3 * math.sin(a), cy + (r + 4) * math.sin(a) + 3 * math.cos(a)),
                     (cx + (r + 4) * math.cos(a) + 3 * math.sin(a), cy + (r + 4) * math.sin(a) - 3 * math.cos(a)),
                     (cx + 0.5 * r * math.cos(a) + 3 * math.sin(a), cy + 0.5 * r * math.sin(a) - 3 * math.cos(a)),
                     (cx + 0.5 * r * math.cos(a) - 3 * math.sin(a), cy + 0.5 * r * math.sin(a) + 3 * math.cos(a))])
             for a in [i * math.pi / 4 for i in range(8)]]
    c.paint(d_minus(d_union(d_circle(cx, cy, r), *teeth), d_circle(cx, cy, r * 0.4)), colour)


def icon_sound(c):
    c.paint(d_union(d_rrect(10, 24, 22, 40, 2), d_poly([(20, 24), (34, 12), (34, 52), (20, 40)])), WHITE)
    half = d_poly([(0, 0), (34, 0), (34, 64), (0, 64)])
    c.paint(d_minus(d_ring(34, 32, 10, 4), half), WHITE)
    c.paint(d_minus(d_ring(34, 32, 19, 4), half), WHITE)


def icon_memory(c):
    sd_card(c, 64, "#1c7ed6")


def icon_system(c):
    gear(c, 32, 32, 18, "#ced4da")


def icon_browse(c):
    c.paint(d_rrect(6, 12, 58, 52, 5), "#ced4da")
    c.paint(d_rrect(10, 16, 54, 48, 3), DARK)
    for i in range(5):
        c.paint(d_rrect(9 + i * 10, 13, 13 + i * 10, 16, 0.5), "#ced4da")
        c.paint(d_rrect(9 + i * 10, 48, 13 + i * 10, 51, 0.5), "#ced4da")
    c.paint(d_poly([(26, 22), (42, 32), (26, 42)]), GREEN)


def icon_info(c):
    c.paint(d_circle(32, 32, 24), BLUE)
    c.paint(d_circle(32, 20, 4), WHITE)
    c.paint(d_rrect(28, 28, 36, 48, 2), WHITE)


def lanes(c, ox, oy, s, colour):
    # Two lane lines meeting towards the horizon, and the dashes between.
    k = s / 64
    c.paint(d_seg(ox + 8 * k, oy + 58 * k, ox + 26 * k, oy + 8 * k, 5 * k), colour)
    c.paint(d_seg(ox + 56 * k, oy + 58 * k, ox + 38 * k, oy + 8 * k, 5 * k), colour)
    for y0, y1 in ((50, 40), (32, 24), (18, 12)):
        c.paint(d_seg(ox + 32 * k, oy + y0 * k, ox + 32 * k, oy + y1 * k, 3 * k), colour)


def icon_ldws(c):
    lanes(c, 0, 0, 64, "#ced4da")
    c.paint(d_poly([(4, 30), (16, 20), (16, 40)]), AMBER)
    c.paint(d_poly([(60, 30), (48, 20), (48, 40)]), AMBER)


MENU_ICONS = [("live", icon_live), ("camera", icon_camera), ("sound", icon_sound), ("memory", icon_memory),
              ("system", icon_system), ("browse", icon_browse), ("info", icon_info), ("ldws", icon_ldws)]


# The two looks of a framed plate: (name, fill, edge), normal then lit.
LOOKS = (("n", "#1f2a36", "#3b4b5c"), ("s", "#c65a12", ORANGE))


def plate(w, h, r, fill, edge):
    c = Canvas(w, h)
    c.paint(d_rrect(0, 0, w, h, r), edge)
    c.paint(d_rrect(2, 2, w - 2, h - 2, r - 2), fill)
    return c


def menu():
    for look, fill, edge in LOOKS:
        plate(112, 124, 12, fill, edge).save("menu/tile-%s.png" % look)
    for name, draw in MENU_ICONS:
        c = Canvas(64, 64)
        draw(c)
        c.save("menu/%s.png" % name)


# ---- Live view bottom bar, 88 x 46 ----

def face(pressed):
    c = Canvas(88, 46)
    c.paint(d_rrect(0, 0, 88, 46, 9), ORANGE if pressed else "#3b4b5c", 0.95)
    c.paint(d_rrect(1.5, 1.5, 86.5, 44.5, 8), "#c65a12" if pressed else "#1f2a36", 0.92)
    return c


def button(name, draw):
    for look in ("n", "p"):
        c = face(look == "p")
        draw(c)
        c.save("live/%s-%s.png" % (name, look) if "%" not in name else "live/" + name % look)


def windscreen(c, colour):
    c.paint(d_minus(d_poly([(24, 10), (64, 10), (72, 36), (16, 36)]), d_poly([(27, 13), (61, 13), (68, 33), (20, 33)])),
            colour)


def defog(on):
    def draw(c):
        windscreen(c, "#ced4da")
        colour = AMBER if on else GREY
        for x in (32, 44, 56):
            c.paint(d_union(d_seg(x, 16, x - 3, 22, 2.5), d_seg(x - 3, 22, x, 28, 2.5)), colour)
        if not on:
            c.paint(d_seg(20, 38, 68, 8, 3), RED)
    return draw


def ldws_mode(mode):
    def draw(c):
        lanes(c, 26, 4, 38, "#ced4da" if mode else GREY)
        if mode == 0:
            c.paint(d_seg(26, 40, 64, 6, 3), RED)
        for i in range(mode):
            c.paint(d_rrect(70, 30 - i * 9, 80, 36 - i * 9, 1.5), GREEN)
    return draw


def small_cam(c, x, y, colour):
    c.paint(d_rrect(x, y, x + 22, y + 16, 3), colour)
    c.paint(d_poly([(x + 22, y + 5), (x + 29, y + 1), (x + 29, y + 15), (x + 22, y + 11)]), colour)
    c.paint(d_circle(x + 9, y + 8, 4), DARK)


def park_front(c):
    small_cam(c, 18, 15, WHITE)
    c.paint(d_rrect(54, 12, 72, 34, 3), BLUE)
    c.paint(d_rrect(60, 17, 64, 29, 1), WHITE)  # "P"
    c.paint(d_ring(64, 20, 3.5, 3), WHITE)


def park_both(c):
    small_cam(c, 6, 8, WHITE)
    small_cam(c, 20, 24, "#adb5bd")
    c.paint(d_rrect(54, 12, 72, 34, 3), BLUE)
    c.paint(d_rrect(60, 17, 64, 29, 1), WHITE)
    c.paint(d_ring(64, 20, 3.5, 3), WHITE)


def park_off(c):
    power(c, 0.5, 30, 24, 10, RED)
    c.paint(d_rrect(54, 12, 72, 34, 3), BLUE)
    c.paint(d_rrect(60, 17, 64, 29, 1), WHITE)
    c.paint(d_ring(64, 20, 3.5, 3), WHITE)


def home(c):
    # Back to the menu: a grid of four tiles.
    for x, y in ((30, 8), (46, 8), (30, 24), (46, 24)):
        c.paint(d_rrect(x, y, x + 13, y + 13, 2.5), WHITE)


def pip(c):
    # The camera layout: a large picture with a small one inset.
    c.paint(d_rrect(20, 8, 68, 38, 3), "#ced4da")
    c.paint(d_rrect(22, 10, 66, 36, 2), "#495057")
    c.paint(d_rrect(46, 22, 64, 34, 2), AMBER)


def live_buttons():
    button("defog-on", defog(True))
    button("defog-off", defog(False))
    for m in range(4):
        button("ldws%d_%%s.png" % m, ldws_mode(m))
    button("f-p", park_front)
    button("fr-p", park_both)
    button("off-p", park_off)
    button("home", home)
    button("pip", pip)


# ---- Live view indicators ----

def indicators():
    for name, colour in (("LIVE-red-ball", RED), ("LIVE-blue-ball", BLUE), ("LIVE-yellow-ball", AMBER)):
        c = Canvas(20, 20)
        c.paint(d_circle(10, 10, 8), colour)
        c.paint(d_circle(7.5, 7.5, 2.5), WHITE, 0.6)
        c.save("live/%s.png" % name)
    for name, off in (("live-voice-top", False), ("voice-off", True)):
        c = Canvas(28, 28)
        c.paint(d_rrect(10, 3, 18, 17, 4), WHITE)
        c.paint(d_minus(d_ring(14, 12, 8, 2), d_poly([(0, 0), (28, 0), (28, 12), (0, 12)])), WHITE)
        c.paint(d_seg(14, 20, 14, 25, 2), WHITE)
        if off:
            c.paint(d_seg(4, 25, 24, 3, 3), RED)
        c.save("live/%s.png" % name)
    c = Canvas(28, 28)
    # GPS: a location pin.
    c.paint(d_union(d_circle(14, 11, 8), d_poly([(7, 14), (21, 14), (14, 26)])), GREEN)
    c.paint(d_circle(14, 11, 3.5), DARK)
    c.save("live/live-gps-top.png")
    c = Canvas(28, 28)
    lanes(c, 1, 1, 26, GREEN)
    c.save("live/live-ldws-top.png")
    for side in ("l", "r"):
        c = Canvas(80, 80)
        pts = [(8, 40), (40, 10), (40, 26), (72, 26), (72, 54), (40, 54), (40, 70)]
        if side == "r":
            pts = [(80 - x, y) for x, y in pts]
        arrow = d_union(d_poly([pts[0], pts[1], pts[6]]), d_poly([pts[2], pts[3], pts[4], pts[5]]))
        c.paint(arrow, "#000000", 0.5)
        inner = d_union(d_poly([(p[0] + (2 if side == "l" else -2), p[1]) for p in (pts[0], pts[1], pts[6])]),
                        d_rrect(min(pts[2][0], pts[3][0]) + 2, 29, max(pts[2][0], pts[3][0]) - 2, 51, 1))
        c.paint(inner, RED)
        c.save("live/live-ldws-p-%s.png" % side)
    solid("capture/bg.png", 480, 272, "#0b1a2a")


# ---- Browser: tabs, page arrows and the type icons ----

def playlist():
    for look, fill, edge in LOOKS:
        look = "p" if look == "s" else look
        plate(96, 40, 8, fill, edge).save("Playlist/tab-%s.png" % look)
        for name, pts in (("prev", [(30, 10), (14, 23), (30, 36)]), ("next", [(16, 10), (32, 23), (16, 36)])):
            c = plate(46, 46, 9, fill, edge)
            c.paint(d_poly(pts), WHITE)
            c.save("Playlist/%s-%s.png" % (name, look))
    for name, colour in (("image-drive-n", GREEN), ("image-event-n", RED), ("image-motion-n", AMBER),
                         ("image-capture-n", BLUE), ("k", "#ae3ec9")):
        c = Canvas(32, 32)
        c.paint(d_rrect(0, 0, 32, 32, 6), colour)
        if name == "image-capture-n":
            camera(c, 32 / 96, WHITE)
        else:
            c.paint(d_rrect(6, 9, 26, 23, 2), WHITE)
            c.paint(d_poly([(13, 11), (21, 16), (13, 21)]), colour)
        c.save("Playlist/%s.png" % name)


# ---- Player and image viewer, 72 x 46 buttons and 52 x 52 over the picture ----

def player_face(w, h, pressed):
    c = Canvas(w, h)
    c.paint(d_rrect(0, 0, w, h, 9), ORANGE if pressed else "#3b4b5c", 0.9)
    c.paint(d_rrect(1.5, 1.5, w - 1.5, h - 1.5, 8), "#c65a12" if pressed else "#1f2a36", 0.85)
    return c


def tri(c, x, y, s, right=True):
    pts = [(x, y - s), (x + s * 1.4, y), (x, y + s)] if right else [(x, y - s), (x - s * 1.4, y), (x, y + s)]
    c.paint(d_poly(pts), WHITE)


def p_play(c):
    tri(c, 30, 23, 11)


def p_pause(c):
    c.paint(d_rrect(26, 12, 33, 34, 1.5), WHITE)
    c.paint(d_rrect(39, 12, 46, 34, 1.5), WHITE)


def p_rewind(c):
    tri(c, 36, 23, 10, False)
    tri(c, 50, 23, 10, False)


def p_wind(c):
    tri(c, 22, 23, 10)
    tri(c, 36, 23, 10)


def p_back(c):
    c.paint(d_poly([(20, 23), (34, 11), (34, 19), (52, 19), (52, 27), (34, 27), (34, 35)]), WHITE)


def p_keep(c):
    # A folder with the kept mark.
    c.paint(d_rrect(20, 12, 36, 18, 2), AMBER)
    c.paint(d_rrect(20, 15, 52, 36, 3), AMBER)
    c.paint(d_poly([(30, 25), (35, 30), (44, 20), (47, 23), (35, 35), (27, 28)]), WHITE)


def p_zoom(c):
    c.paint(d_ring(22, 22, 11, 3.5), WHITE)
    c.paint(d_seg(30, 30, 41, 41, 4), WHITE)


def p_capture(c):
    camera(c, 52 / 96, WHITE)


def p_cam(letter):
    def draw(c):
        camera(c, 40 / 96, WHITE)
        if letter == "F":
            c.paint(d_union(d_rrect(34, 30, 37, 46, 0.5), d_rrect(34, 30, 46, 33, 0.5), d_rrect(34, 36, 43, 39, 0.5)),
                    AMBER)
        else:
            c.paint(d_union(d_rrect(34, 30, 37, 46, 0.5), d_rrect(34, 30, 44, 33, 0.5), d_rrect(41, 30, 44, 38, 0.5),
                            d_rrect(34, 36, 44, 39, 0.5), d_seg(39, 38, 45, 46, 1.6)), AMBER)
    return draw


def player():
    for look in ("n", "p"):
        for name, draw in (("play", p_play), ("pause", p_pause), ("rewind", p_rewind), ("wind", p_wind),
                           ("back", p_back), ("keep", p_keep)):
            c = player_face(72, 46, look == "p")
            draw(c)
            c.save("Player/%s-%s.png" % (name, look))
        for name, draw in (("zoom", p_zoom), ("capture", p_capture), ("frontcam", p_cam("F")),
                           ("rearcam", p_cam("R"))):
            c = player_face(52, 52, look == "p")
            draw(c)
            c.save("Player/%s-%s.png" % (name, look))
    c = Canvas(20, 20)
    c.paint(d_circle(10, 10, 9.5), WHITE)
    c.paint(d_circle(10, 10, 6), ORANGE)
    c.save("Player/ball.png")
    for name, draw in (("prev", [(30, 10), (14, 23), (30, 36)]), ("next", [(16, 10), (32, 23), (16, 36)])):
        for look in ("n", "p"):
            c = player_face(52, 46, look == "p")
            c.paint(d_poly([(x + 3, y) for x, y in draw]), WHITE)
            c.save("capture/%s-%s.png" % (name, look))
    for look in ("n", "p"):
        c = player_face(72, 46, look == "p")
        p_back(c)
        c.save("capture/back-%s.png" % look)
        c = player_face(72, 46, look == "p")
        c.paint(d_ring(32, 21, 10, 3.5), WHITE)
        c.paint(d_seg(39, 28, 49, 38, 4), WHITE)
        c.save("capture/zoom-%s.png" % look)


if __name__ == "__main__":
    menu()
    live_buttons()
    indicators()
    playlist()
    player()
