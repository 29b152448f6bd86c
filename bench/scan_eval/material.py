"""The evaluation's program material, rendered from Debian packages and cached.

Music: MIDI files written here (fixed seeds) and rendered by fluidsynth through two General MIDI
sound fonts. Speech: espeak-ng and flite voices reading a text written here. Desktop sounds: the
freedesktop and Yaru sound themes. The ALSA test WAVs. Test tones are not cached: sox makes them at
the dump's rate (see scan_eval.py).

Everything lands in <cache>/ as WAV, with manifest.json describing each piece. A piece is rendered
again only when its recipe changes (the recipe's text is part of its name's key) or its file is
missing.
"""

import glob
import hashlib
import json
import os
import random
import struct
import subprocess
import wave

RECIPE_VERSION = "1"

FONTS = {
    # name: (sound font, rate it is rendered at)
    "fluidr3": ("/usr/share/sounds/sf2/FluidR3_GM.sf2", 48000),
    "timgm6mb": ("/usr/share/sounds/sf2/TimGM6mb.sf2", 44100),
}

TEXT = (
    "The quarterly report was late again, so the meeting started without it. "
    "Nobody minded much; the coffee was hot and the window showed a clear, cold morning. "
    "First we looked at the orders from the northern region, which had doubled since spring. "
    "Then someone asked why the warehouse in the harbour still ships by hand, "
    "and for twenty minutes the room argued about conveyor belts, forklifts "
    "and the price of steel. "
    "At half past ten the printer woke up, jammed twice, and finally produced forty pages. "
    "Page seven had a chart that nobody could read. Page twelve had the answer to everything: "
    "fewer returns, faster trucks, and a small bakery that buys more flour than anyone expected. "
    "We agreed to visit the bakery on Thursday, to call the harbour on Friday, "
    "and to buy a new printer before the next report is due. "
    "Questions? Just one: who forgot to bring the biscuits? "
    "Six, seven, eight, nine, ten. The number is 4 1 5, 2 9 0, 3 3 7 6. Thank you, and goodbye."
)

ESPEAK_VOICES = ["en-us", "en-gb+f3", "en-gb-scotland+m3", "en-gb-x-rp+f2"]
FLITE_VOICES = ["kal", "slt", "rms", "awb"]

SOUND_THEMES = ["/usr/share/sounds/freedesktop/stereo", "/usr/share/sounds/Yaru/stereo"]
ALSA_WAVS = "/usr/share/sounds/alsa"


# --- A Standard MIDI File writer -------------------------------------------------------------

def _varlen(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


class Song:
    """Notes on channels, written as a format-0 file at 480 ticks per quarter."""

    TPQ = 480

    def __init__(self, bpm):
        self.bpm = bpm
        self.events = []  # (tick, order, bytes)

    def program(self, ch, prog):
        self.events.append((0, 0, bytes([0xC0 | ch, prog])))

    def control(self, tick, ch, cc, value):
        self.events.append((int(tick), 1, bytes([0xB0 | ch, cc, value])))

    def note(self, start, length, ch, key, vel):
        start, length = int(start), max(1, int(length))
        self.events.append((start, 2, bytes([0x90 | ch, key, vel])))
        self.events.append((start + length, 1, bytes([0x80 | ch, key, 0])))

    def write(self, path):
        tempo = 60_000_000 // self.bpm
        body = bytearray(b"\x00\xff\x51\x03" + tempo.to_bytes(3, "big"))
        now = 0
        for tick, _, data in sorted(self.events, key=lambda e: (e[0], e[1])):
            body += _varlen(tick - now) + data
            now = tick
        body += _varlen(self.TPQ * 4) + b"\xff\x2f\x00"  # a bar of release before the end
        with open(path, "wb") as f:
            f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, self.TPQ))
            f.write(b"MTrk" + struct.pack(">I", len(body)) + body)


Q = Song.TPQ
MAJOR = [0, 2, 4, 5, 7, 9, 11]
# I vi IV V ii V I iii, as scale degrees of C major.
PROGRESSION = [0, 5, 3, 4, 1, 4, 0, 2]


def _chord(degree, root=60):
    return [root + MAJOR[(degree + i) % 7] + 12 * ((degree + i) // 7) for i in (0, 2, 4)]


def melody(rng, bars):
    s = Song(112)
    s.program(0, 73)  # flute
    s.program(1, 48)  # strings, quiet, under it
    pent = [0, 2, 4, 7, 9]
    idx, t = 7, 0
    for bar in range(bars):
        for c in _chord(PROGRESSION[bar % 8], 48):
            s.note(bar * 4 * Q, 4 * Q - 10, 1, c, 45)
        end = (bar + 1) * 4 * Q
        while t < end:
            length = rng.choice([Q // 2, Q // 2, Q, Q, Q * 3 // 2, 2 * Q])
            idx = max(0, min(14, idx + rng.choice([-2, -1, -1, 1, 1, 2, 0])))
            key = 72 + pent[idx % 5] + 12 * (idx // 5) - 12
            if rng.random() < 0.1:
                t += length  # a rest
                continue
            s.note(t, length * 0.9, 0, key, rng.randint(70, 105))
            t += length
    return s


def chords(rng, bars):
    s = Song(96)
    s.program(0, 24)  # nylon guitar, arpeggios
    s.program(1, 49)  # string ensemble pad
    for bar in range(bars):
        notes = _chord(PROGRESSION[bar % 8], 52)
        for c in notes:
            s.note(bar * 4 * Q, 4 * Q, 1, c, 55)
        pattern = [0, 1, 2, 1, 0, 2, 1, 2]
        for i, p in enumerate(pattern):
            s.note(bar * 4 * Q + i * Q // 2, Q, 0, notes[p] + 12 * (i % 2), rng.randint(60, 95))
    return s


def drums(rng, bars):
    s = Song(120)
    for bar in range(bars):
        base = bar * 4 * Q
        fill = bar % 4 == 3
        for step in range(16):
            t = base + step * Q // 4
            if step % 4 == 0 and not (fill and step == 12):
                s.note(t, Q // 4, 9, 36, rng.randint(95, 120))  # kick
            if step in (4, 12):
                s.note(t, Q // 4, 9, 38, rng.randint(90, 115))  # snare
            if step % 2 == 0:
                s.note(t, Q // 8, 9, 42, rng.randint(50, 85))  # closed hat
            if fill and step >= 12:
                s.note(t, Q // 4, 9, rng.choice([45, 47, 48, 50]), rng.randint(80, 110))
            if rng.random() < 0.06:
                s.note(t, Q // 8, 9, 46, rng.randint(50, 80))  # open hat
        if bar % 8 == 0:
            s.note(base, 2 * Q, 9, 49, 100)  # crash
    return s


def brass(rng, bars):
    s = Song(80)
    s.program(0, 61)  # brass section, long notes
    s.program(1, 19)  # church organ, sustained chords
    for bar in range(bars):
        notes = _chord(PROGRESSION[bar % 8], 48)
        for c in notes:
            s.note(bar * 4 * Q, 4 * Q - 5, 1, c, 70)
        top = _chord(PROGRESSION[bar % 8], 60)
        if bar % 2 == 0:
            s.note(bar * 4 * Q, 2 * Q, 0, rng.choice(top), rng.randint(75, 100))
            s.note(bar * 4 * Q + 2 * Q, 2 * Q, 0, rng.choice(top) + 12, rng.randint(75, 100))
        else:
            s.note(bar * 4 * Q, 4 * Q - 20, 0, rng.choice(top), rng.randint(75, 100))
    return s


def piano(rng, bars):
    s = Song(100)
    s.program(0, 0)  # acoustic grand
    for bar in range(bars):
        base = bar * 4 * Q
        s.control(base, 0, 64, 127)  # sustain pedal down for the bar
        s.control(base + 4 * Q - 30, 0, 64, 0)
        notes = _chord(PROGRESSION[bar % 8], 48)
        for i, p in enumerate([0, 1, 2, 1, 0, 1, 2, 1]):
            s.note(base + i * Q // 2, Q // 2, 0, notes[p], rng.randint(45, 70))
        top = _chord(PROGRESSION[bar % 8], 72)
        t = base
        while t < base + 4 * Q:
            length = rng.choice([Q // 2, Q, Q, 2 * Q])
            s.note(t, length, 0, rng.choice(top + [top[0] + 2, top[1] + 1]), rng.randint(60, 100))
            t += length
    return s


def band(rng, bars):
    s = Song(104)
    s.program(0, 0)  # piano
    s.program(1, 33)  # finger bass
    s.program(2, 81)  # saw lead
    for bar in range(bars):
        base = bar * 4 * Q
        notes = _chord(PROGRESSION[bar % 8], 55)
        for beat in range(4):
            for c in notes:
                s.note(base + beat * Q, Q * 0.8, 0, c, rng.randint(50, 75))
            s.note(base + beat * Q, Q * 0.9, 1, notes[0] - 24 + (7 if beat == 2 else 0), 95)
            s.note(base + beat * Q, Q // 4, 9, 36 if beat % 2 == 0 else 38, rng.randint(90, 115))
            s.note(base + beat * Q + Q // 2, Q // 4, 9, 42, rng.randint(50, 80))
        if bar % 2 == 1:
            t = base
            for length in (Q, Q // 2, Q // 2, Q, Q):
                s.note(t, length * 0.9, 2, rng.choice(notes) + 12, rng.randint(70, 100))
                t += length
    return s


PIECES = {
    # name: (writer, bars)
    "melody": (melody, 36),
    "chords": (chords, 30),
    "drums": (drums, 40),
    "brass": (brass, 26),
    "piano": (piano, 30),
    "band": (band, 48),
}


# --- Rendering ---------------------------------------------------------------------------------

def _run(cmd, **kw):
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, **kw)


def wav_info(path):
    with wave.open(path) as w:
        return w.getframerate(), w.getnchannels(), w.getnframes()


def _float_wav_info(path):
    out = subprocess.run(["soxi", path], capture_output=True, text=True, check=True).stdout
    info = {}
    for line in out.splitlines():
        if ":" in line:
            k, v = line.split(":", 1)
            info[k.strip()] = v.strip()
    rate = int(info["Sample Rate"])
    channels = int(info["Channels"])
    frames = int(info["Duration"].split("=")[1].split()[0])
    return rate, channels, frames


def render(cache):
    """Renders what is missing into cache/ and returns the manifest: a list of pieces."""
    os.makedirs(cache, exist_ok=True)
    pieces = []

    def piece(name, category, depth, recipe, make):
        key = hashlib.sha1((RECIPE_VERSION + recipe).encode()).hexdigest()[:10]
        path = os.path.join(cache, f"{name}-{key}.wav")
        if not os.path.exists(path):
            tmp = f"{path}.{os.getpid()}.tmp.wav"
            make(tmp)
            os.replace(tmp, path)
        rate, channels, frames = _float_wav_info(path)
        pieces.append({"name": name, "category": category, "depth": depth, "path": path,
                       "rate": rate, "channels": channels, "frames": frames})

    for font, (sf2, rate) in FONTS.items():
        for pname, (writer, bars) in PIECES.items():
            def make(tmp, sf2=sf2, rate=rate, pname=pname, writer=writer, bars=bars):
                mid = tmp + ".mid"
                writer(random.Random(f"{pname}-1"), bars).write(mid)
                raw = tmp + ".raw.wav"
                _run(["fluidsynth", "-ni", "-q", "-g", "0.6", "-r", str(rate), "-O", "float",
                      "-T", "wav", "-F", raw, sf2, mid])
                # Mastered: peaks at -1 dBFS, kept in float.
                _run(["sox", "-R", raw, "-e", "floating-point", "-b", "32", tmp, "norm", "-1"])
                os.remove(raw)
                os.remove(mid)
            piece(f"music-{pname}-{font}", "music", "float",
                  f"fluidsynth {sf2} {rate} {pname} {bars}", make)

    for voice in ESPEAK_VOICES:
        def make(tmp, voice=voice):
            _run(["espeak-ng", "-v", voice, "-s", "160", "-w", tmp, TEXT])
        piece(f"speech-espeak-{voice.replace('+', '-')}", "speech", "16",
              f"espeak {voice} {TEXT}", make)
    for voice in FLITE_VOICES:
        def make(tmp, voice=voice):
            _run(["flite", "-voice", voice, "-t", TEXT, "-o", tmp])
        piece(f"speech-flite-{voice}", "speech", "16", f"flite {voice} {TEXT}", make)

    for theme in SOUND_THEMES:
        tname = os.path.basename(os.path.dirname(theme)).lower()
        for src in sorted(glob.glob(os.path.join(theme, "*.oga"))):
            base = os.path.splitext(os.path.basename(src))[0]

            def make(tmp, src=src):
                # Vorbis decodes to float; kept so.
                _run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-c:a", "pcm_f32le",
                      "-f", "wav", tmp])
            piece(f"sound-{tname}-{base}", "sound", "float", f"ffmpeg {src}", make)

    for src in sorted(glob.glob(os.path.join(ALSA_WAVS, "*.wav"))):
        base = os.path.splitext(os.path.basename(src))[0]

        def make(tmp, src=src):
            _run(["sox", "-R", src, tmp])
        piece(f"alsa-{base}", "alsa", "16", f"alsa {src}", make)

    with open(os.path.join(cache, "manifest.json"), "w") as f:
        json.dump(pieces, f, indent=1)
    return pieces


if __name__ == "__main__":
    import sys
    for p in render(sys.argv[1]):
        print(p["name"], p["rate"], p["channels"], "%.1f s" % (p["frames"] / p["rate"]))
