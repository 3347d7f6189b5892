#!/usr/bin/env python3
"""Draws the updater's pictures with ImageMagick: the background for each
language (share/images/kor.png, eng.png, jpn.png) and the popups' pictures
(share/images/popup/upgrade/<Korea|English|Japan>/ispup, sysup, sysdown,
upfail .png), text set in Debian's Nanum, DejaVu and IPA Gothic fonts.

Run from the source tree: python3 share/images/draw_upgrade_images.py
The PNGs are committed; run it again after changing a text.
"""
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
FONTS = {
    "Korea": "/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf",
    "English": "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "Japan": "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf",
}
BACKGROUND = {"Korea": "kor", "English": "eng", "Japan": "jpn"}
TITLE = {"Korea": "펌웨어 업데이트", "English": "Firmware update", "Japan": "ファームウェア更新"}
KEEP_ON = {"Korea": "전원을 끄지 마세요", "English": "Do not turn the power off",
           "Japan": "電源を切らないでください"}
POPUPS = {
    # name: (colour of the mark, first line, second line)
    "ispup": ("#3d8bfd", {"Korea": "카메라 펌웨어 업데이트 중", "English": "Updating the camera",
                          "Japan": "カメラを更新中"}, KEEP_ON),
    "sysup": ("#3d8bfd", {"Korea": "시스템 업데이트 중", "English": "Updating the system",
                          "Japan": "システムを更新中"}, KEEP_ON),
    "sysdown": ("#2fb344", {"Korea": "업데이트 완료", "English": "Update complete", "Japan": "更新完了"},
                {"Korea": "다시 시작합니다", "English": "Restarting", "Japan": "再起動します"}),
    "upfail": ("#e03131", {"Korea": "업데이트 실패", "English": "Update failed", "Japan": "更新に失敗しました"},
               {"Korea": "파일은 카드에 남아 있습니다", "English": "The files stay on the card",
                "Japan": "ファイルはカードに残ります"}),
}


def magick(args):
    subprocess.run(["convert"] + args, check=True)


def background(lang):
    out = os.path.join(HERE, BACKGROUND[lang] + ".png")
    magick(["-size", "480x272", "gradient:#1b2a3a-#0b1118",
            "-font", FONTS["English"], "-fill", "#e9ecef", "-pointsize", "30",
            "-gravity", "north", "-annotate", "+0+70", "NORVELLE",
            "-font", FONTS[lang], "-fill", "#adb5bd", "-pointsize", "20",
            "-annotate", "+0+128", TITLE[lang], "-depth", "8", "PNG24:" + out])


def popup(lang, name):
    colour, first, second = POPUPS[name]
    d = os.path.join(HERE, "popup", "upgrade", lang)
    os.makedirs(d, exist_ok=True)
    out = os.path.join(d, name + ".png")
    mark = {"ispup": "▲", "sysup": "▲", "sysdown": "✓", "upfail": "!"}[name]
    # 360 x 180: a rounded panel, the mark, two lines; the bar runs at y 144.
    magick(["-size", "360x180", "xc:none",
            "-fill", "#212529", "-stroke", "#495057", "-strokewidth", "2",
            "-draw", "roundrectangle 1,1 358,178 14,14",
            "-stroke", "none", "-fill", colour, "-draw", "circle 42,52 42,26",
            "-font", FONTS["English"], "-fill", "#ffffff", "-pointsize", "28",
            "-gravity", "northwest", "-annotate", "+32+34" if mark != "!" else "+36+34", mark,
            "-font", FONTS[lang], "-fill", "#f8f9fa", "-pointsize", "20",
            "-annotate", "+84+34", first[lang],
            "-fill", "#ced4da", "-pointsize", "16", "-annotate", "+84+76", second[lang],
            ] + (["-fill", "#343a40", "-draw", "rectangle 28,142 331,158"] if name in ("ispup", "sysup") else [])
           + ["-depth", "8", "PNG32:" + out])


for lang in FONTS:
    background(lang)
    for name in POPUPS:
        popup(lang, name)
