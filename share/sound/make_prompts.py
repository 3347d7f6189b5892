#!/usr/bin/env python3
"""Makes the voice prompts (one set per language, under
share/themes/<folder>/sound/) with espeak-ng, and the plain sounds (the
touch click, the event chime, under share/sound/) with sox; every file is
raw signed 16-bit little-endian mono at 22050 Hz, as the prompt player
plays it.

Run from the source tree: python3 share/sound/make_prompts.py
The files are committed; run it again after changing a text. Programs
run as argument vectors, never through a shell.
"""
import os
import subprocess
import tempfile

SHARE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Theme folder, espeak-ng voice. The Japanese texts are in kana: the voice
# reads kana, not kanji.
LANGS = [("default", "en-us"), ("Korea", "ko"), ("Japan", "ja"), ("Russia", "ru")]

PROMPTS = {
    "001": ("Starting the dash camera.", "블랙박스를 시작합니다.", "どらいぶれこーだーを、きどうします。",
            "Видеорегистратор запускается."),
    "003": ("Shutting down.", "시스템을 종료합니다.", "しすてむを、しゅうりょうします。", "Выключение."),
    "004": ("Driving mode. Recording.", "주행 녹화를 시작합니다.", "そうこうろくがを、かいしします。", "Режим движения. Идёт запись."),
    "005": ("Parking mode.", "주차 모드로 전환합니다.", "ちゅうしゃもーどに、きりかえます。", "Режим стоянки."),
    "006": ("GPS position found.", "GPS가 연결되었습니다.", "じーぴーえすを、じゅしんしました。", "GPS подключён."),
    "007": ("Recording stopped.", "녹화를 중지합니다.", "ろくがを、ていしします。", "Запись остановлена."),
    "008": ("Formatting the memory card.", "메모리 카드를 포맷합니다.", "めもりーかーどを、ふぉーまっとします。",
            "Форматирование карты памяти."),
    "009": ("Please insert a memory card.", "메모리 카드를 넣어 주세요.", "めもりーかーどを、いれてください。",
            "Вставьте карту памяти."),
    "010": ("Memory card error. Please check the card.", "메모리 카드 오류입니다. 카드를 확인해 주세요.",
            "めもりーかーどの、えらーです。かーどを、かくにんしてください。", "Ошибка карты памяти. Проверьте карту."),
    "011": ("The screen is off to cool down. Recording goes on.", "온도가 높아 화면을 끕니다. 녹화는 계속됩니다.",
            "こうおんのため、がめんをけします。ろくがは、つづきます。", "Экран выключен из-за жары. Запись продолжается."),
    "012": ("Too hot. Shutting down to protect the camera.", "온도가 너무 높아 시스템을 종료합니다.",
            "おんどが、たかすぎるため、しゅうりょうします。", "Перегрев. Выключение для защиты камеры."),
    "013": ("Events were recorded while parked.", "주차 중 이벤트가 녹화되었습니다.", "ちゅうしゃちゅうに、いべんとが、ろくがされました。",
            "На стоянке записаны события."),
    "014": ("Too hot. The screen turns off. Recording goes on.", "온도가 높아 화면을 끕니다. 녹화는 계속됩니다.",
            "こうおんのため、がめんをけします。ろくがは、つづきます。", "Перегрев. Экран выключается, запись продолжается."),
    "024": ("This memory card cannot be used. Format it?", "사용할 수 없는 메모리 카드입니다. 포맷할까요?",
            "このめもりーかーどは、つかえません。ふぉーまっとしますか。", "Эта карта памяти не подходит. Отформатировать?"),
}

RAW = ["-t", "raw", "-r", "22050", "-e", "signed-integer", "-b", "16", "-c", "1", "-L"]


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def speak(voice, text, out):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "p.wav")
        run(["espeak-ng", "-v", voice, "-s", "150", "-w", wav, text])
        # A little silence around the words; a gentle level.
        run(["sox", wav] + RAW + [out, "rate", "22050", "gain", "-n", "-3", "pad", "0.05", "0.1"])


def tones():
    os.makedirs(os.path.join(SHARE, "sound"), exist_ok=True)
    # The touch click: a short falling drop.
    run(["sox", "-n"] + RAW + [os.path.join(SHARE, "sound", "waterdrop.pcm"), "synth", "0.06", "sine", "1800-700",
         "fade", "0", "0.06", "0.05", "gain", "-6"])
    # The event chime: two rising tones.
    run(["sox", "-n"] + RAW + [os.path.join(SHARE, "sound", "event.pcm"), "synth", "0.18", "sine", "880",
         "synth", "0.18", "sine", "mix", "1320", "fade", "0", "0.36", "0.05", "pad", "0", "0.18", "repeat", "1",
         "gain", "-8"])


def main():
    for i, (folder, voice) in enumerate(LANGS):
        d = os.path.join(SHARE, "themes", folder, "sound")
        os.makedirs(d, exist_ok=True)
        for name, texts in PROMPTS.items():
            speak(voice, texts[i], os.path.join(d, name + ".pcm"))
    tones()


if __name__ == "__main__":
    main()
