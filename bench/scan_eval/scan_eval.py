"""pcm-dump-scan's evaluation on real material: false faults on clean dumps, faults planted at
known frames, format labels, and speed beside sox and ffmpeg. Run by run.sh (see there).

Deterministic: every random choice comes from a generator seeded by the dump's name, sox runs in
its repeatable mode, and the material is rendered from MIDI files and texts written in material.py.
Nothing here is fitted to the tool: the faults, their sizes and places are chosen before any scan,
from the material alone.
"""

import argparse
import array
import concurrent.futures
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import material  # noqa: E402

# --- What a planted fault must be reported as ---------------------------------------------------
#
# One row per planted kind: the event kinds (the JSON's "kind") that count as finding it, the
# tolerance on its frame, and whether the channel must match. Only faults count (an event with
# "note": true does not). A kind the tool does not report yet scores 0 until it exists; a new kind
# is a new row here and a planting function below.

TOL_MS = 1.0  # an event found "at its frame": its start within 1 ms (at least 2 frames)


class Expect:
    def __init__(self, kinds, what, channel=False, train=False):
        self.kinds, self.what, self.channel, self.train = kinds, what, channel, train


EXPECT = {
    "dropout": Expect(["dropout"], "5-20 ms of exact zeros written over the signal"),
    "repeat": Expect(["repeat"], "the 5-20 ms before a frame played again after it"),
    "silent_channel": Expect(["silent_channel"], "one channel exact zeros from a frame to the end",
                             channel=True),
    "click": Expect(["click"], "one sample moved by 0.1-0.3 of full scale, one channel"),
    "click_in_tone": Expect(["click"], "the same in a steady tone (a whole-sample period or not)"),
    "lost_on_boundary": Expect(["samples_missing"],
                               "1-2 periods deleted at a period boundary, no --period"),
    "lost_on_boundary_period": Expect(["samples_missing"], "the same, with --period"),
    "lost_off_boundary": Expect(["samples_missing"],
                                "a quarter to two periods deleted off a boundary, no --period"),
    "lost_off_boundary_period": Expect(["samples_missing"], "the same, with --period"),
    "periodic_click_5ms": Expect(["periodic_click"], "a one-sample click every 5 ms for 1 s, "
                                 "every channel (half the dumps with --period, the clicks at its "
                                 "boundaries)", train=True),
    "periodic_click_10ms": Expect(["periodic_click"], "the same, every 10 ms", train=True),
    "periodic_click_20ms": Expect(["periodic_click"], "the same, every 20 ms", train=True),
    "nan": Expect(["non_finite"], "one NaN sample on one channel (float dumps)"),
    "inf": Expect(["non_finite"], "a run of 1-64 frames of +/-Inf on one channel (float dumps)"),
    "pop_in_silence": Expect(["click"], "a one-sample pop of 0.02-0.3 of full scale in a second "
                             "of digital silence"),
}

# Mislabelled dumps: what the file really holds, and a pattern the format_mismatch event's sentence
# must hold to have named it.
LABELS = {
    "float_as_s32": ("FLOAT_LE samples labelled S32_LE", r"FLOAT"),
    "s16_as_s32": ("S16_LE samples labelled S32_LE", r"S16"),
    "s24_as_s32": ("S24_LE (right-justified in 4 bytes) labelled S32_LE", r"S24"),
    "mono_as_stereo": ("mono labelled 2ch", r"\b1 ?ch|mono|1 channel"),
    "s16_as_float": ("S16_LE samples labelled FLOAT_LE", r"S16"),
}

# --- Content: sox renders an excerpt at a rate, a layout and a depth ----------------------------

TONES = {
    # name: (channels, synth arguments, gain dB)
    "tone-100": (1, ["sine", "100"], -6),
    "tone-100-quiet": (1, ["sine", "100"], -30),
    "tone-440": (1, ["sine", "440"], -12),
    "tone-997": (1, ["sine", "997"], -12),
    "tone-1k": (1, ["sine", "1000"], -12),
    "tone-2k": (1, ["sine", "2000"], -10),
    "tone-3k": (1, ["sine", "3000"], -10),
    "tone-3k3": (1, ["sine", "3300"], -10),
    "tone-4k": (1, ["sine", "4000"], -10),
    "tone-7k": (1, ["sine", "7000"], -10),
    "two-tone-440-997": (2, ["sine", "440", "sine", "997"], -9),
    "two-tone-1k-1k5": (2, ["sine", "1000", "sine", "1500"], -9),
    "two-tone-3k-3k5": (2, ["sine", "3000", "sine", "3500"], -9),
    "sweep": (1, ["sine", "40:{nyq}"], -9),
}
# Two-tone stereo test signals at frequencies drawn from a fixed seed, a fraction of the rate.
TWO_TONE_RATES = [8000, 16000, 22050, 32000, 44100, 48000]
for _k in range(12):
    _rng = random.Random(f"two-tone-{_k}")
    _f = (_rng.uniform(0.004, 0.45), _rng.uniform(0.004, 0.45))
    TONES[f"two-tone-{_k:02d}"] = (2, lambda rate, f=_f: ["sine", "%d" % (f[0] * rate), "sine",
                                                         "%d" % (f[1] * rate)], -9)

LAYOUT_CHANNELS = {"mono": 1, "stereo": 2, "5.1": 6}

# 5.1 from stereo the way an upmixer makes it: front pair, centre and LFE from the sum, surrounds
# from each side, low-passed and 12 ms late.
UPMIX = [
    ["remix", "1"],
    ["remix", "2"],
    ["remix", "1v0.5,2v0.5"],
    ["remix", "1v0.5,2v0.5", "lowpass", "120"],
    ["remix", "1v0.6", "lowpass", "7000", "delay", "0.012"],
    ["remix", "2v0.6", "lowpass", "7000", "delay", "0.012"],
]


class Source:
    """Where an excerpt comes from: a cached piece or a tone sox makes."""

    def __init__(self, pieces, name):
        self.name = name
        if name in TONES:
            self.tone = TONES[name]
            self.piece = None
            self.channels = self.tone[0]
        else:
            self.tone = None
            self.piece = pieces[name]
            self.channels = self.piece["channels"]

    def depth(self):
        return "float" if self.tone else self.piece["depth"]

    def input_args(self, rate, start, dur, repeat=0, loop_fx=()):
        """sox input arguments and the effects that cut and convert it, before the layout."""
        if self.tone:
            ch, synth_args, gain = self.tone
            synth_args = (synth_args(rate) if callable(synth_args)
                    else [s.replace("{nyq}", str(int(rate * 0.45))) for s in synth_args])
            return (["-r", str(rate), "-c", str(ch), "-n"],
                    ["synth", "%.6f" % dur] + synth_args + ["gain", str(gain)]
                    + (["repeat", str(repeat)] if repeat else []))
        fx = ["trim", "%.6f" % start, "%.6f" % dur] + list(loop_fx)
        if repeat:
            fx += ["repeat", str(repeat)]
        if self.piece["rate"] != rate:
            fx += ["rate", "-v", str(rate)]
        return [self.piece["path"]], fx


def sox_content(src, rate, layout, depth, start, dur, extra_fx=(), repeat=0, dither=True,
                loop_fx=()):
    """The samples of an excerpt, interleaved: array 'h' (depth '16') or 'f' (depth 'float')."""
    ch = src.channels if layout == "native" else LAYOUT_CHANNELS[layout]
    out = ["-t", "raw", "-L"] + (["-e", "signed", "-b", "16"] if depth == "16"
                                 else ["-e", "floating-point", "-b", "32"]) + ["-c", str(ch), "-"]
    inp, fx = src.input_args(rate, start, dur, repeat, loop_fx)
    if layout == "5.1":
        stereo = ["remix", "1", "1"] if src.channels == 1 else []
        lp = str(min(7000, int(rate * 0.4)))
        subs = ["|sox -R " + " ".join(inp) + " -p "
                + " ".join(fx + stereo + [lp if x == "7000" else x for x in u]) for u in UPMIX]
        total = dur * (repeat + 1)
        cmd = (["sox", "-R"] + ([] if dither else ["-D"]) + ["-M"] + subs + out
               + ["trim", "0", "%.6f" % total] + list(extra_fx))
    else:
        remix = []
        if layout == "mono" and src.channels == 2:
            remix = ["remix", "1v0.5,2v0.5"]
        elif layout == "stereo" and src.channels == 1:
            remix = ["remix", "1", "1"]
        cmd = ["sox", "-R"] + ([] if dither else ["-D"]) + inp + out + fx + remix + list(extra_fx)
    r = subprocess.run(cmd, capture_output=True, check=True)
    a = array.array("h" if depth == "16" else "f")
    a.frombytes(r.stdout[: len(r.stdout) // a.itemsize * a.itemsize])
    return a, ch


FULL_SCALE = {"S16_LE": 32768, "S24_LE": 8388608, "S32_LE": 2147483648, "FLOAT_LE": 1.0}


def to_container(a, depth, container):
    """The samples as the container holds them: 'h', 'i' (S24 sign-extended in 32 bits) or 'f'."""
    if depth == "16":
        if container == "S16_LE":
            return a
        if container == "S32_LE":
            return array.array("i", [v << 16 for v in a])
        if container == "S24_LE":
            return array.array("i", [v << 8 for v in a])
        return array.array("f", [v / 32768.0 for v in a])
    if container == "FLOAT_LE":
        return a
    fs = FULL_SCALE[container]
    lo, hi = -fs, fs - 1
    return array.array("i", [min(hi, max(lo, int(round(v * fs)))) for v in a])


# --- Planting ----------------------------------------------------------------------------------

class Dump:
    """A dump being made: samples in its container, and the faults planted in it."""

    def __init__(self, a, ch, rate, container):
        self.a, self.ch, self.rate, self.container = a, ch, rate, container
        self.fs = FULL_SCALE[container]
        self.planted = []  # dicts: kind, frame, channel, last (trains)

    @property
    def frames(self):
        return len(self.a) // self.ch

    def shifted(self, frame, delta):
        for p in self.planted:
            if p["frame"] >= frame:
                p["frame"] += delta
                if "last" in p:
                    p["last"] += delta

    def rms(self, start, frames):
        start = max(0, start)
        seg = self.a[start * self.ch:(start + frames) * self.ch]
        if not seg:
            return 0.0
        return math.sqrt(sum(float(v) * v for v in seg) / len(seg))

    def loud_level(self, block):
        """The level that 95 % of the dump's blocks stay under."""
        levels = sorted(self.rms(i, block) for i in range(0, self.frames - block, block))
        return levels[int(len(levels) * 0.95)] if levels else 0.0

    def pick(self, rng, count, margin_s=0.5, spacing_s=1.5, need_signal=True, room_s=0.0):
        """Frames to plant at: away from the ends and each other (with room_s more before the
        end), where a listener would hear the fault: the 20 ms around it within 30 dB of the
        dump's loud level."""
        block = max(16, self.rate // 50)
        loud = self.loud_level(block) if need_signal else 0.0
        lo, hi = int(margin_s * self.rate), self.frames - int((margin_s + room_s) * self.rate)
        chosen = []
        for _ in range(400):
            if len(chosen) == count or hi <= lo:
                break
            f = rng.randrange(lo, hi)
            if any(abs(f - c) < spacing_s * self.rate for c in chosen):
                continue
            if need_signal:
                level = self.rms(f - block // 2, block)
                if level <= 0 or level < loud / 31.6:
                    continue
            chosen.append(f)
        return sorted(chosen)

    def value(self, v):
        if self.a.typecode == "f":
            return float(v)
        return int(min(self.fs - 1, max(-self.fs, round(v))))

    def click(self, frame, channel, step):
        i = frame * self.ch + channel
        cur = self.a[i]
        self.a[i] = self.value(cur - step * self.fs if cur > 0 else cur + step * self.fs)

    def add(self, kind, frame, channel=None, **more):
        self.planted.append(dict(kind=kind, frame=frame, channel=channel, **more))


def plant_dropout(d, rng):
    for f in d.pick(rng, 3):
        n = int(d.rate * rng.choice([0.005, 0.01, 0.02]))
        d.a[f * d.ch:(f + n) * d.ch] = array.array(d.a.typecode, [0]) * (n * d.ch)
        d.add("dropout", f)


def plant_repeat(d, rng):
    for f in reversed(d.pick(rng, 3)):
        n = int(d.rate * rng.choice([0.005, 0.01, 0.02]))
        d.a[f * d.ch:f * d.ch] = d.a[(f - n) * d.ch:f * d.ch]
        d.shifted(f, n)
        d.add("repeat", f)


def plant_silent_channel(d, rng):
    f = d.pick(rng, 1, margin_s=2.0)
    if not f:
        return
    c = rng.randrange(d.ch)
    for i in range(f[0] * d.ch + c, len(d.a), d.ch):
        d.a[i] = 0
    d.add("silent_channel", f[0], c)


def plant_click(kind):
    def plant(d, rng):
        for f in d.pick(rng, 3):
            c = rng.randrange(d.ch)
            d.click(f, c, rng.choice([0.1, 0.2, 0.3]))
            d.add(kind, f, c)
    return plant


def plant_lost(kind, on_boundary):
    def plant(d, rng, period):
        for f in reversed(d.pick(rng, 3)):
            if on_boundary:
                f -= f % period
                n = period * rng.choice([1, 2])
            else:
                while f % period < 3 or f % period > period - 3:
                    f += 7
                n = rng.randrange(period // 4, 2 * period)
                if n % period == 0:
                    n += 1
            del d.a[f * d.ch:(f + n) * d.ch]
            d.shifted(f + 1, -n)
            d.add(kind, f)
    return plant


def plant_periodic(kind, interval_ms):
    def plant(d, rng, on_boundary):
        interval = int(round(d.rate * interval_ms / 1000))
        f = d.pick(rng, 1, margin_s=1.0, room_s=1.0)
        if not f:
            return
        if on_boundary:  # the period given is the interval, and the clicks at its boundaries
            f[0] -= f[0] % interval
        count = 1000 // interval_ms
        step = rng.choice([0.05, 0.1, 0.2])
        for k in range(count):
            for c in range(d.ch):
                if f[0] + k * interval < d.frames:
                    d.click(f[0] + k * interval, c, step)
        d.add(kind, f[0], None, last=f[0] + (count - 1) * interval, interval=interval)
    return plant


def plant_nan(d, rng):
    for f in d.pick(rng, 3):
        c = rng.randrange(d.ch)
        d.a[f * d.ch + c] = float("nan")
        d.add("nan", f, c)


def plant_inf(d, rng):
    for f in d.pick(rng, 3):
        c = rng.randrange(d.ch)
        n = rng.choice([1, 4, 64])
        v = rng.choice([float("inf"), float("-inf")])
        for i in range(n):
            d.a[(f + i) * d.ch + c] = v
        d.add("inf", f, c)


def insert_pause(a, ch, rate, at_s, pause_s=1.0, ramp_s=0.01):
    """A second of digital silence inserted, ramped in and out over 10 ms as a player pauses."""
    at, ramp = int(at_s * rate), int(ramp_s * rate)
    typ = a.typecode
    for k in range(ramp):
        g = (ramp - k) / ramp
        for c in range(ch):
            i = (at - ramp + k) * ch + c
            a[i] = a[i] * g if typ == "f" else int(a[i] * g)
    for k in range(ramp):
        g = k / ramp
        for c in range(ch):
            i = (at + k) * ch + c
            a[i] = a[i] * g if typ == "f" else int(a[i] * g)
    a[at * ch:at * ch] = array.array(typ, [0]) * (int(pause_s * rate) * ch)
    return at, at + int(pause_s * rate)


def plant_pop(d, rng, pause):
    lo, hi = pause[0] + d.rate // 10, pause[1] - d.rate // 10
    f = rng.randrange(lo, hi)
    c = rng.randrange(d.ch)
    d.a[f * d.ch + c] = d.value(rng.choice([-1, 1]) * rng.choice([0.02, 0.1, 0.3]) * d.fs)
    d.add("pop_in_silence", f, c)


# --- The dumps ---------------------------------------------------------------------------------

def dump_name(label, rate, ch, fmt):
    return f"{label}-{rate}-{ch}ch-{fmt}.pcm"


MUSIC = [f"music-{p}-{f}" for f in material.FONTS for p in material.PIECES]
SPEECH = ([f"speech-espeak-{v.replace('+', '-')}" for v in material.ESPEAK_VOICES]
          + [f"speech-flite-{v}" for v in material.FLITE_VOICES])

# (rate or None for the piece's own, layout, depth of the content, container)
MUSIC_LAYOUTS = [
    (48000, "stereo", "16", "S16_LE"), (44100, "stereo", "float", "FLOAT_LE"),
    (48000, "5.1", "float", "S32_LE"), (48000, "5.1", "16", "S16_LE"),
    (44100, "stereo", "float", "S24_LE"), (22050, "mono", "16", "S16_LE"),
    (16000, "mono", "16", "S32_LE"), (48000, "stereo", "16", "FLOAT_LE"),
    (8000, "mono", "16", "S16_LE"), (32000, "stereo", "16", "S32_LE"),
]
SPEECH_LAYOUTS = [
    (None, "mono", "16", "S16_LE"), (48000, "stereo", "16", "S16_LE"),
    (48000, "5.1", "float", "FLOAT_LE"), (16000, "mono", "16", "S32_LE"),
    (8000, "mono", "16", "S16_LE"), (44100, "stereo", "16", "FLOAT_LE"),
]
LEADING = [0, 1, 575, 576, 577, 1600, 3000, 12345]


def clean_jobs(pieces):
    jobs = []

    def job(label, src, rate, layout, depth, container, start=0.0, dur=10.0, **more):
        jobs.append(dict(group="clean", label=label, src=src, rate=rate, layout=layout,
                         depth=depth, container=container, start=start, dur=dur, **more))

    for i, m in enumerate(MUSIC):
        for e in range(2):
            rate, layout, depth, cont = MUSIC_LAYOUTS[(2 * i + e) % len(MUSIC_LAYOUTS)]
            job(f"{m}-at{5 + 35 * e}s", m, rate, layout, depth, cont, start=5 + 35 * e)
    for i, s in enumerate(SPEECH):
        for e in range(3):
            rate, layout, depth, cont = SPEECH_LAYOUTS[(3 * i + e) % len(SPEECH_LAYOUTS)]
            job(f"{s}-at{2 + 15 * e}s", s, rate or pieces[s]["rate"], layout, depth, cont,
                start=2 + 15 * e)
        n = LEADING[i % len(LEADING)]
        job(f"{s}-lead{n}", s, pieces[s]["rate"], "mono", "16", "S16_LE", start=0, dur=40.0,
            lead=n)
    sounds = [p for p in pieces.values() if p["category"] in ("sound", "alsa")]
    sound_layouts = [("native", "float", "FLOAT_LE"), ("native", "16", "S16_LE"),
                     ("mono16k", "16", "S16_LE"), ("native", "16", "S32_LE"),
                     ("5.1", "16", "S16_LE"), ("native", "float", "S24_LE")]
    for i, p in enumerate(sorted(sounds, key=lambda p: p["name"])):
        layout, depth, cont = sound_layouts[i % len(sound_layouts)]
        if p["category"] == "alsa":
            layout, depth, cont = ("native", "16", "S16_LE" if i % 2 else "S32_LE")
        if p["depth"] == "16":
            depth = "16"
        rate = min(p["rate"], 48000)
        if layout == "mono16k":
            rate, layout = 16000, "mono"
        job(p["name"], p["name"], rate, layout, depth, cont, dur=p["frames"] / p["rate"])
    tones = [("tone-3k", 8000, "mono", "S16_LE"), ("tone-7k", 48000, "stereo", "S16_LE"),
             ("tone-100", 48000, "mono", "S16_LE"), ("tone-100-quiet", 48000, "stereo", "S16_LE"),
             ("tone-2k", 48000, "stereo", "S16_LE"), ("tone-3k3", 48000, "stereo", "S16_LE"),
             ("tone-4k", 44100, "stereo", "S16_LE"),
             ("two-tone-440-997", 48000, "stereo", "S16_LE"),
             ("two-tone-1k-1k5", 16000, "stereo", "S16_LE"),
             ("two-tone-3k-3k5", 8000, "stereo", "S16_LE"),
             ("tone-1k", 48000, "stereo", "FLOAT_LE"), ("tone-1k", 44100, "mono", "S32_LE"),
             ("tone-440", 22050, "5.1", "S16_LE"), ("sweep", 48000, "stereo", "S16_LE")]
    for k in range(12):
        tones.append((f"two-tone-{k:02d}", TWO_TONE_RATES[k % len(TWO_TONE_RATES)], "stereo",
                      ["S16_LE", "S32_LE", "FLOAT_LE"][k % 3]))
    for name, rate, layout, cont in tones:
        depth = "float" if cont == "FLOAT_LE" else "16"
        job(name, name, rate, layout, depth, cont)
    # Fade-out tails of 16-bit content in 32-bit and float containers.
    for src, rate, layout, cont in [
            (MUSIC[4], 48000, "stereo", "S32_LE"), (MUSIC[1], 44100, "stereo", "FLOAT_LE"),
            (MUSIC[9], 48000, "5.1", "S32_LE"), (SPEECH[0], 22050, "mono", "FLOAT_LE"),
            (SPEECH[5], 48000, "stereo", "S32_LE"), (MUSIC[3], 44100, "stereo", "FLOAT_LE")]:
        job(f"{src}-fadetail", src, rate, layout, "16", cont, start=20, dur=8,
            fx=["fade", "t", "0", "8", "5", "pad", "0", "3"])
    # A tail of exact zeros where one channel holds one stray LSB in the last second.
    for src, cont in [(MUSIC[0], "S16_LE"), (MUSIC[8], "S32_LE")]:
        job(f"{src}-strayLSB", src, 48000, "stereo", "16", cont, start=30, dur=8,
            fx=["fade", "t", "0", "8", "4", "pad", "0", "3"], dither=False, stray=True)
    # Looped material: a jingle, a ring tone, hold music.
    for src, rate, cont, dur, rep in [
            ("sound-yaru-desktop-login", 44100, "S16_LE", 4.0, 5),
            ("sound-freedesktop-phone-incoming-call", 44100, "FLOAT_LE", 1.5, 12),
            (MUSIC[5], 48000, "S16_LE", 6.0, 4), (MUSIC[10], 44100, "S32_LE", 5.0, 4)]:
        depth = "float" if cont == "FLOAT_LE" else "16"
        whole = src.startswith("sound-")  # a whole sound file, replayed
        job(f"{src}-loop{rep + 1}", src, rate, "stereo", depth, cont, start=0 if whole else 10,
            dur=dur, repeat=rep,
            # an excerpt of music is edited to loop: faded in and out, no splice
            loop_fx=() if whole else ["fade", "t", "0.02", "%.3f" % dur, "0.5"])
    # A second of digital silence in the middle, as a paused player leaves it (pops are planted
    # in the same dumps).
    for src, rate, layout, cont in PAUSED:
        job(f"{src}-pause", src, rate, layout, "16", cont, start=3, dur=8, pause=True)
    return jobs


PAUSED = [(SPEECH[0], 22050, "mono", "S16_LE"), (SPEECH[4], 8000, "mono", "S16_LE"),
          (MUSIC[2], 48000, "stereo", "S16_LE"), (MUSIC[7], 44100, "stereo", "S32_LE"),
          (SPEECH[6], 16000, "mono", "FLOAT_LE"), (MUSIC[4], 48000, "5.1", "S16_LE")]


def fault_jobs(pieces):
    jobs = []
    real = MUSIC + SPEECH

    def layouts_for(src, i, need_channels=1):
        pool = MUSIC_LAYOUTS if src in MUSIC else SPEECH_LAYOUTS
        pool = [l for l in pool if LAYOUT_CHANNELS[l[1]] >= need_channels]
        rate, layout, depth, cont = pool[i % len(pool)]
        return rate or pieces[src]["rate"], layout, depth, cont

    def job(kind, i, src, rate, layout, depth, cont, **more):
        jobs.append(dict(group="fault", kind=kind, label=f"{kind}-{i:02d}-{src}", src=src,
                         rate=rate, layout=layout, depth=depth, container=cont,
                         start=5.0 + 7 * (i % 5), dur=10.0, **more))

    for kind in ["dropout", "repeat", "click", "lost_on_boundary", "lost_on_boundary_period",
                 "lost_off_boundary", "lost_off_boundary_period"]:
        for i, src in enumerate(real):
            job(kind, i, src, *layouts_for(src, i + len(kind)))
    for i, src in enumerate(real):
        job("silent_channel", i, src, *layouts_for(src, i, need_channels=2))
    for kind in ["nan", "inf"]:
        for i, src in enumerate(real[::2] + real[1::4]):
            rate, layout, _, _ = layouts_for(src, i)
            job(kind, i, src, rate, layout, material_depth(pieces, src), "FLOAT_LE")
    tone_layouts = [(48000, "stereo", "16", "S16_LE"), (44100, "stereo", "float", "FLOAT_LE"),
                    (48000, "mono", "16", "S32_LE"), (16000, "mono", "16", "S16_LE")]
    tone_srcs = ["tone-1k", "tone-440", "tone-997", "tone-3k", MUSIC[4], MUSIC[10], MUSIC[3],
                 MUSIC[9]]
    for ms in (5, 10, 20):
        for i in range(12):
            src = tone_srcs[i % len(tone_srcs)]
            rate, layout, depth, cont = tone_layouts[(i + ms) % len(tone_layouts)]
            # every source with and without --period where it comes twice
            job(f"periodic_click_{ms}ms", i, src, rate, layout, depth, cont,
                with_period=(i + i // len(tone_srcs)) % 2 == 1)
    for i in range(12):
        src = ["tone-1k", "tone-440", "tone-997", "tone-3k", "tone-100", "tone-2k"][i % 6]
        rate, layout, depth, cont = tone_layouts[i % len(tone_layouts)]
        job("click_in_tone", i, src, rate, layout, depth, cont)
    for i in range(18):
        src, rate, layout, cont = PAUSED[i % len(PAUSED)]
        jobs.append(dict(group="fault", kind="pop_in_silence",
                         label=f"pop_in_silence-{i:02d}-{src}", src=src, rate=rate,
                         layout=layout, depth="16", container=cont, start=3, dur=8, pause=True))
    return jobs


OFFSETS = [0, 1, 575, 576, 577, 1600, 12345]


def offset_jobs(pieces):
    """The same excerpt after each number of leading zero frames: the faults must be the same,
    shifted."""
    jobs = []
    for src in [SPEECH[0], SPEECH[2], SPEECH[4], SPEECH[5], MUSIC[0], MUSIC[8]]:
        speech = src in SPEECH
        rate = pieces[src]["rate"] if speech else 48000
        for n in OFFSETS:
            jobs.append(dict(group="offset", label=f"offset-{src}-lead{n}", src=src, rate=rate,
                             layout="mono" if speech else "stereo", depth="16",
                             container="S16_LE", start=1.0, dur=20.0, lead=n))
    return jobs


def material_depth(pieces, src):
    return "float" if src in TONES else pieces[src]["depth"]


def label_jobs(pieces):
    jobs = []

    def job(kind, i, src, rate, layout, depth, cont, label_fmt, label_ch=None):
        jobs.append(dict(group="label", kind=kind, label=f"{kind}-{i:02d}-{src}", src=src,
                         rate=rate, layout=layout, depth=depth, container=cont,
                         start=5.0 + 9 * (i % 4), dur=10.0, label_fmt=label_fmt,
                         label_ch=label_ch))

    real = MUSIC + SPEECH
    for i, src in enumerate(MUSIC + SPEECH[::2]):
        rate = [48000, 44100, 16000, 8000][i % 4]
        layout = ["stereo", "mono", "5.1"][i % 3] if src in MUSIC else "mono"
        job("float_as_s32", i, src, rate, layout, material_depth(pieces, src), "FLOAT_LE",
            "S32_LE")
    for i, src in enumerate(real):
        rate = [48000, 44100, 22050, 16000, 8000][i % 5]
        job("s16_as_s32", i, src, rate, ["stereo", "mono"][i % 2], "16", "S16_LE", "S32_LE")
    for i, src in enumerate(real):
        rate = [48000, 44100, 16000][i % 3]
        depth = material_depth(pieces, src)
        job("s24_as_s32", i, src, rate, ["stereo", "mono", "5.1"][i % 3], depth, "S24_LE",
            "S32_LE")
    for i, src in enumerate(real):
        rate = [48000, 22050, 16000, 8000][i % 4]
        job("mono_as_stereo", i, src, rate, "mono", "16", "S16_LE", "S16_LE", label_ch=2)
    for i, src in enumerate(real[::3]):
        rate = [48000, 44100, 16000][i % 3]
        job("s16_as_float", i, src, rate, ["stereo", "mono"][i % 2], "16", "S16_LE", "FLOAT_LE")
    return jobs


PLANT = {
    "dropout": plant_dropout, "repeat": plant_repeat, "silent_channel": plant_silent_channel,
    "click": plant_click("click"), "click_in_tone": plant_click("click_in_tone"),
    "nan": plant_nan, "inf": plant_inf,
    "periodic_click_5ms": plant_periodic("periodic_click_5ms", 5),
    "periodic_click_10ms": plant_periodic("periodic_click_10ms", 10),
    "periodic_click_20ms": plant_periodic("periodic_click_20ms", 20),
}
LOST = {
    "lost_on_boundary": plant_lost("lost_on_boundary", True),
    "lost_on_boundary_period": plant_lost("lost_on_boundary_period", True),
    "lost_off_boundary": plant_lost("lost_off_boundary", False),
    "lost_off_boundary_period": plant_lost("lost_off_boundary_period", False),
}


def seed_of(label):
    import zlib
    return zlib.crc32(label.encode())


def make_dump(job, pieces, out_dir):
    """Writes the job's dump and returns (path, flags, planted)."""
    rng = random.Random(seed_of(job["label"]))
    src = Source(pieces, job["src"])
    a, ch = sox_content(src, job["rate"], job["layout"], job["depth"], job["start"], job["dur"],
                        extra_fx=job.get("fx", []), repeat=job.get("repeat", 0),
                        dither=job.get("dither", True), loop_fx=job.get("loop_fx", ()))
    pause = None
    if job.get("pause"):
        pause = insert_pause(a, ch, job["rate"], job["dur"] * 0.45)
    if job.get("stray"):
        # Exact zeros after the fade but one LSB on channel 1, 0.5 s before the end.
        frames = len(a) // ch
        tail = int(frames - 2.5 * job["rate"])
        for i in range(tail * ch, len(a)):
            a[i] = 0
        a[(frames - job["rate"] // 2) * ch + 1] = 1
    if job.get("lead"):
        a[0:0] = array.array(a.typecode, [0]) * (job["lead"] * ch)
    c = to_container(a, job["depth"], job["container"])
    d = Dump(c, ch, job["rate"], job["container"])
    flags = []
    kind = job.get("kind")
    if job["group"] == "fault":
        if kind in LOST:
            period = rng.choice([job["rate"] // 100, 1024 if job["rate"] >= 32000 else 256,
                                 job["rate"] // 50])
            LOST[kind](d, rng, period)
            if kind.endswith("_period"):
                flags = ["--period", str(period)]
        elif kind == "pop_in_silence":
            plant_pop(d, rng, pause)
        elif kind.startswith("periodic"):
            PLANT[kind](d, rng, job.get("with_period", False))
            if job.get("with_period") and d.planted:
                flags = ["--period", str(d.planted[0]["interval"])]
        else:
            PLANT[kind](d, rng)
    label_fmt = job.get("label_fmt", job["container"])
    label_ch = job.get("label_ch") or ch
    if job["group"] == "clean":
        n = max(1, d.frames)
        means = [sum(d.a[c::ch]) / n / d.fs for c in range(ch)]
    else:
        means = None
    path = os.path.join(out_dir, dump_name(job["label"], job["rate"], label_ch, label_fmt))
    with open(path, "wb") as f:
        f.write(d.a.tobytes())
    return path, flags, d.planted, d.frames, means


# --- Scanning and scoring ----------------------------------------------------------------------

SCAN_TIMEOUT_S = 120  # a dump here is 40 s at most: a run this long hangs


def scan(binary, path, flags):
    out = path[:-4] + ".json"
    cmd = [binary, "--json", out, "-q"] + flags + [path]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, errors="replace",
                           timeout=SCAN_TIMEOUT_S)
        result = {"rc": r.returncode, "stderr": r.stderr.strip().splitlines()[-1:] or [""]}
    except subprocess.TimeoutExpired:
        result = {"rc": -1000, "stderr": [f"no result after {SCAN_TIMEOUT_S} s: killed"]}
    result["cmd"] = " ".join(cmd)
    try:
        with open(out) as f:
            result["json"] = json.load(f)
    except (OSError, ValueError):
        result["json"] = None
    return result


def faults_of(j):
    return [e for e in (j or {}).get("events", []) if not e.get("note")]


def notes_of(j):
    return [e for e in (j or {}).get("events", []) if e.get("note")]


def tolerance(rate):
    return max(2, int(round(rate * TOL_MS / 1000)))


def at_frame(e, p, tol):
    if EXPECT[p["kind"]].train:
        return abs(e["start"] - p["frame"]) <= tol and e.get("end", e["start"]) >= p["last"] - tol
    return abs(e["start"] - p["frame"]) <= tol


def score(job, result, planted, rate):
    """Per planted fault: found, or another kind at its frame; and the faults no plant explains."""
    tol = tolerance(rate)
    faults = faults_of(result["json"])
    explained = set()
    rows = []
    for p in planted:
        exp = EXPECT[p["kind"]]
        found, other = False, []
        for k, e in enumerate(faults):
            if not at_frame(e, p, tol):
                continue
            ok_channel = (not exp.channel or e.get("channel") in (p["channel"], "all"))
            if e["kind"] in exp.kinds and ok_channel:
                found = True
                explained.add(k)
            else:
                other.append(e["kind"])
                explained.add(k)
        if exp.train:  # clicks of the train reported one by one are explained by it, not found
            for k, e in enumerate(faults):
                if p["frame"] - tol <= e["start"] <= p["last"] + tol:
                    explained.add(k)
                    if e["kind"] not in exp.kinds:
                        other.append(e["kind"])
        noted = not found and any(
            e["kind"] in exp.kinds and at_frame(e, p, tol) for e in notes_of(result["json"]))
        rows.append(dict(kind=p["kind"], frame=p["frame"], found=found, noted=noted,
                         other=sorted(set(other))))
    extra = [e for k, e in enumerate(faults) if k not in explained]
    return rows, extra


def label_outcome(job, result):
    j = result["json"]
    if j is None:
        return "error"
    mism = [e for e in j.get("events", []) if e["kind"] == "format_mismatch"]
    pattern = LABELS[job["kind"]][1]
    if any(not e.get("note") and re.search(pattern, e.get("detail", ""), re.I) for e in mism):
        return "named"
    if any(not e.get("note") for e in mism):
        return "refused, named otherwise"
    if mism:
        return "said undecidable, with faults" if faults_of(j) else "said undecidable"
    return "accepted with faults" if faults_of(j) else "accepted, no fault"


def run_job(args):
    job, pieces, out_dir, binary, keep = args
    if job["group"] == "header":
        try:
            r = run_header_job(job, pieces, out_dir, binary)
        except Exception as exc:
            return dict(job=job, error=f"making the file failed: {exc!r}")
        r["kept"] = keep or not r["named"] or bool(faults_of(r["res"]["json"]))
        if not r["kept"]:
            os.remove(r["res"]["path"])
        return r
    try:
        path, flags, planted, frames, means = make_dump(job, pieces, out_dir)
    except Exception as exc:  # a dump that cannot be made is the evaluation's fault: say so
        return dict(job=job, error=f"making the dump failed: {exc!r}")
    res = scan(binary, path, flags)
    res["path"] = path
    res["frames"] = frames
    res["means"] = means
    rows, extra = score(job, res, planted, job["rate"]) if job["group"] == "fault" else ([], [])
    outcome = label_outcome(job, res) if job["group"] == "label" else None
    faults = faults_of(res["json"])
    bad = (job["group"] in ("clean", "offset") and (faults or res["rc"] != 0)) or \
          any(not r["found"] for r in rows) or extra or \
          (outcome is not None and outcome not in ("named", "said undecidable"))
    if not bad and not keep:
        os.remove(path)
    return dict(job=job, res=res, rows=rows, extra=extra, outcome=outcome, flags=flags,
                planted=planted, kept=bad or keep)


# --- Speed -------------------------------------------------------------------------------------

def speed(binary, pieces, work, cpu, reps):
    """x real time on one core for the speed materials, beside sox stats and ffmpeg astats."""
    rate = 48000
    mats = [
        ("speech: espeak-ng, en-us", SPEECH[0], 0, None, 0),
        ("music: a band, FluidR3", MUSIC[5], 0, None, 0),
        ("music: brass over an organ, FluidR3", MUSIC[3], 0, None, 0),
        ("looped: a 4 s jingle 20 times", "sound-yaru-desktop-login", 0, 4.0, 19),
        ("memory: the band 6 times", MUSIC[5], 0, None, 5),
    ]
    rows = []
    for title, src_name, start, dur, rep in mats:
        src = Source(pieces, src_name)
        d = dur or src.piece["frames"] / src.piece["rate"]
        a, ch = sox_content(src, rate, "stereo", "16", start, d, repeat=rep)
        path = os.path.join(work, dump_name("speed-" + src_name, rate, ch, "S16_LE"))
        with open(path, "wb") as f:
            f.write(a.tobytes())
        seconds = len(a) / ch / rate
        progs = [("pcm-dump-scan", [binary, "--json", path + ".json", "-q", path]),
                 ("sox stats", ["sox", "-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16",
                                "-c", "2", "-L", path, "-n", "stats"]),
                 ("ffmpeg astats", ["ffmpeg", "-nostdin", "-hide_banner", "-f", "s16le", "-ar",
                                    str(rate), "-ac", "2", "-i", path, "-af", "astats", "-f",
                                    "null", "-"])]
        row = dict(title=f"{title}, {seconds:.0f} s", seconds=seconds)
        for name, cmd in progs:
            best = None
            for _ in range(reps):
                t = timed(cmd, cpu, path + ".time")
                if t and (best is None or t[0] < best[0]):
                    best = t
            row[name] = best
        rows.append(row)
        os.remove(path)
    # Every music piece whole (76 to 115 s), pcm-dump-scan alone.
    singles = []
    for name in MUSIC:
        src = Source(pieces, name)
        a, ch = sox_content(src, rate, "stereo", "16", 0, src.piece["frames"] / src.piece["rate"])
        path = os.path.join(work, dump_name("speed-" + name, rate, ch, "S16_LE"))
        with open(path, "wb") as f:
            f.write(a.tobytes())
        best = None
        for _ in range(reps):
            t = timed([binary, "--json", path + ".json", "-q", path], cpu, path + ".time")
            if t and (best is None or t[0] < best[0]):
                best = t
        singles.append((name, len(a) / ch / rate, best))
        os.remove(path)
    return rows, singles


def timed(cmd, cpu, log):
    """(CPU seconds, peak RSS MB) of one run pinned to one core. The CPU time is the rusage that
    wait4 gives (user + system, in microseconds, the program's included); the peak RSS is
    /usr/bin/time's, whose child starts small (a child of this process would count the pages it
    shared with it before exec)."""
    p = subprocess.Popen(["taskset", "-c", str(cpu), "/usr/bin/time", "-f", "%M", "-o", log] + cmd,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    try:
        with open(log) as f:
            rss = int(f.read().split()[-1]) / 1024
    except (OSError, ValueError, IndexError):
        return None
    if p.returncode not in (0, 1):
        return None
    return ru.ru_utime + ru.ru_stime, rss


# --- The report --------------------------------------------------------------------------------

def pct(n, d):
    return "%.1f %%" % (100.0 * n / d) if d else "–"


def report(results, speed_rows, inputs, binary, out):
    lines = []
    w = lines.append
    errors = [r for r in results if "error" in r]
    results = [r for r in results if "error" not in r]
    clean = [r for r in results if r["job"]["group"] == "clean"]
    # every run, for the exit status check
    faulty = [r for r in results if r["job"]["group"] == "fault"]
    labels = [r for r in results if r["job"]["group"] == "label"]
    summary = {}

    w(f"Binary: `{binary}`. Dumps that scored badly are kept beside their JSON in `{out}`; "
      "`misses.md` beside it lists each miss and false fault with the command that scans it.")
    w("")
    w("#### Clean dumps")
    w("")
    false = [r for r in clean if faults_of(r["res"]["json"]) or r["res"]["rc"] != 0]
    real = [r for r in clean if r["job"]["src"] not in TONES]
    false_real = [r for r in false if r["job"]["src"] not in TONES]
    w(f"{len(false_real)} of {len(real)} clean dumps of recordings "
      f"({pct(len(false_real), len(real))}; goal: at most 2 %) and {len(false) - len(false_real)} of {len(clean) - len(real)} of "
      "test tones get a fault or a failed run.")
    summary["clean"] = (len(false_real), len(real))
    summary["clean_tones"] = (len(false) - len(false_real), len(clean) - len(real))
    w("")
    by_cat = {}
    for r in clean:
        cat = category(r["job"]["src"])
        n, f = by_cat.get(cat, (0, 0))
        by_cat[cat] = (n + 1, f + (r in false))
    w("| material | clean dumps | with a fault |")
    w("| --- | --- | --- |")
    for cat, (n, f) in sorted(by_cat.items()):
        w(f"| {cat} | {n} | {f} ({pct(f, n)}) |")
    w("")
    by_kind = {}
    for r in false:
        for k in {e["kind"] for e in faults_of(r["res"]["json"])} or {"(failed run)"}:
            by_kind[k] = by_kind.get(k, 0) + 1
    if by_kind:
        w("Clean dumps with a false fault, by kind (a dump can count under several): "
          + ", ".join(f"`{k}` {n}" for k, n in sorted(by_kind.items(), key=lambda x: -x[1]))
          + ".")
        w("")
    if false:
        w("The dumps' own means are given where a `dc_offset` is reported: measured here, "
          "from the samples written.")
        w("")
        w("| clean dump | exit | faults (kind ×count, first frame) |")
        w("| --- | --- | --- |")
        for r in sorted(false, key=lambda r: r["job"]["label"]):
            faults = faults_of(r["res"]["json"])
            text = describe(faults) or r["res"]["stderr"][0]
            if any(e["kind"] == "dc_offset" for e in faults) and r["res"]["means"]:
                text += "; the means: " + ", ".join("%+.4f" % m for m in r["res"]["means"])
            w(f"| {os.path.basename(r['res']['path'])} | {r['res']['rc']} | {text} |")
        w("")

    w("#### Planted faults")
    w("")
    w(f"Found: a fault of the expected kind whose start is within {TOL_MS:g} ms (at least 2 "
      "frames) of the planted frame (a periodic click: from its first click to its last); for "
      "`silent_channel`, on the planted channel. A note does not count. *Other kind*: a fault of "
      "another kind at that frame (for a periodic click, within the train). *Dumps with other "
      "faults*: faults no plant explains.")
    w("")
    w("| planted | what | kinds that count | planted | found at its frame | only a note there "
      "| other kind there | dumps with other faults |")
    w("| --- | --- | --- | --- | --- | --- | --- | --- |")
    per_kind = {}
    for kind, exp in EXPECT.items():
        rs = [r for r in faulty if r["job"]["kind"] == kind]
        rows = [row for r in rs for row in r["rows"]]
        found = sum(row["found"] for row in rows)
        noted = sum(row["noted"] for row in rows)
        other = {}
        for row in rows:
            if not row["found"]:
                for k in row["other"]:
                    other[k] = other.get(k, 0) + 1
        extra = sum(1 for r in rs if r["extra"])
        per_kind[kind] = (found, len(rows))
        other_s = ", ".join(f"{k} {n}" for k, n in sorted(other.items())) or "–"
        w(f"| `{kind}` | {exp.what} | {', '.join('`%s`' % k for k in exp.kinds)} | {len(rows)} | "
          f"{found} ({pct(found, len(rows))}) | {noted} | {other_s} | {extra} of {len(rs)} |")
    summary["kinds"] = per_kind
    w("")

    w("#### Format labels")
    w("")
    w("Named: a `format_mismatch` fault whose sentence names what the file holds. The goal: "
      "named or said undecidable (a note), never accepted with invented faults.")
    w("")
    outcomes = ["named", "said undecidable", "said undecidable, with faults",
                "refused, named otherwise", "accepted with faults", "accepted, no fault", "error"]
    w("| file holds | dumps | " + " | ".join(outcomes) + " |")
    w("| --- | --- | " + " | ".join("---" for _ in outcomes) + " |")
    per_label = {}
    for kind, (what, _) in LABELS.items():
        rs = [r for r in labels if r["job"]["kind"] == kind]
        counts = {o: sum(1 for r in rs if r["outcome"] == o) for o in outcomes}
        per_label[kind] = (counts["named"] + counts["said undecidable"], len(rs))
        w(f"| {what} | {len(rs)} | " + " | ".join(str(counts[o]) for o in outcomes) + " |")
    summary["labels"] = per_label
    w("")
    w("What the `format_mismatch` events said (the sentence up to its first colon or semicolon):")
    w("")
    for kind, (what, _) in LABELS.items():
        said = {}
        for r in labels:
            if r["job"]["kind"] != kind or not r["res"]["json"]:
                continue
            for e in r["res"]["json"].get("events", []):
                if e["kind"] == "format_mismatch":
                    key = ("note: " if e.get("note") else "fault: ") + re.split(
                        r"[;(]", e.get("detail", ""))[0].strip()
                    said[key] = said.get(key, 0) + 1
        w(f"- {what}: " + ("; ".join(f"\"{k}\" ×{n}" for k, n in sorted(said.items()))
                           or "nothing") + ".")
    w("")

    offs = [r for r in results if r["job"]["group"] == "offset"]
    if offs:
        w("#### Leading offsets")
        w("")
        w(f"The same 20 s excerpt after {', '.join(map(str, OFFSETS))} zero frames: its faults "
          "(kind, channel, start less the offset) must be the same after every offset.")
        w("")
        w("| material | faults after 0 frames | offsets whose faults differ |")
        w("| --- | --- | --- |")
        same = 0
        srcs = sorted({r["job"]["src"] for r in offs})
        for src in srcs:
            sets = {}
            for r in offs:
                if r["job"]["src"] == src:
                    n = r["job"]["lead"]
                    # file-level events (a whole file's DC, its format) stay at frame 0
                    sets[n] = sorted((e["kind"], str(e.get("channel")), max(0, e["start"] - n))
                                     for e in faults_of(r["res"]["json"]))
            base = sets.get(0, [])
            differ = [str(n) for n in OFFSETS if n in sets and sets[n] != base]
            same += not differ
            w(f"| {src} | {len(base)} | {', '.join(differ) or '–'} |")
        summary["offsets"] = (same, len(srcs))
        w("")

    headers = [r for r in results if r["job"]["group"] == "header"]
    w("#### Files with a header")
    w("")
    w("Each encoding from a music excerpt, a voice and an ALSA test WAV, written by sox (Vorbis "
      "by ffmpeg): the format name the JSON gives, and faults (none is planted).")
    w("")
    w("| encoding | files | format named right | the JSON's format names | files with a fault |")
    w("| --- | --- | --- | --- | --- |")
    named_total = 0
    for enc, _, _, _ in HEADERS:
        rs = [r for r in headers if r["job"]["kind"] == enc]
        names = sorted({r["format_name"] or "(none)" for r in rs})
        named = sum(r["named"] for r in rs)
        named_total += named
        with_faults = sum(1 for r in rs
                          if faults_of(r["res"]["json"]) or r["res"]["rc"] not in (0, 1))
        w(f"| {enc} | {len(rs)} | {named} | {', '.join(names)} | {with_faults} |")
    summary["headers"] = (named_total, len(headers))
    w("")

    w("#### Inputs and flags")
    w("")
    w("| input | exit owed | exit | verdict |")
    w("| --- | --- | --- | --- |")
    for what, owed, rc, verdict in inputs:
        w(f"| {what} | {owed} | {rc} | {verdict} |")
    summary["inputs"] = (sum(1 for row in inputs if row[3] == "ok"), len(inputs))
    w("")

    rc_wrong = [r for r in results if r["res"]["json"] is not None and
                r["res"]["rc"] != (1 if faults_of(r["res"]["json"]) else 0)]
    crashed = [r for r in results if r["res"]["rc"] < 0 or r["res"]["rc"] > 2]
    w(f"Exit status: {len(rc_wrong)} of {len(results)} runs exit other than 1 with faults / 0 "
      f"without; {len(crashed)} crashed, hung (killed after {SCAN_TIMEOUT_S} s) or exited "
      "above 2.")
    for r in (crashed + rc_wrong)[:20]:
        w(f"- {os.path.basename(r['res']['path'])}: exit {r['res']['rc']} "
          f"{r['res']['stderr'][0]}")
    if errors:
        w("")
        w(f"{len(errors)} dumps could not be made (the evaluation's fault):")
        for r in errors:
            w(f"- {r['job']['label']}: {r['error']}")
    w("")

    speed_rows, singles = speed_rows
    if speed_rows:
        w("#### Speed: 48 kHz stereo S16, one core")
        w("")
        w("CPU time (user + system) of the fastest of the runs, pinned to one core; × real time "
          "is the material's duration over it.")
        w("")
        w("| material | pcm-dump-scan | peak RSS | sox stats | ffmpeg astats |")
        w("| --- | --- | --- | --- | --- |")
        for row in speed_rows:
            cells = []
            for name in ("pcm-dump-scan", "sox stats", "ffmpeg astats"):
                t = row[name]
                cells.append("%.0f× (%.2f s)" % (row["seconds"] / max(t[0], 0.001), t[0])
                             if t else "failed")
            t = row["pcm-dump-scan"]
            w(f"| {row['title']} | {cells[0]} | {'%.1f MB' % t[1] if t else '–'} | {cells[1]} "
              f"| {cells[2]} |")
        w("")
        rates = sorted((secs / t[0] if t else 0.0, name) for name, secs, t in singles)
        if rates:
            slow = [f"{name[6:]} {x:.0f}×" for x, name in rates if x < 200]
            w(f"Each music piece whole (12, of 76 to 115 s), pcm-dump-scan alone: median "
              f"{rates[len(rates) // 2][0]:.0f}×, slowest {rates[0][0]:.0f}× "
              f"({rates[0][1][6:]}); {len(slow)} below 200×" + (": " + ", ".join(slow) if slow
                                                                 else "") + ".")
            w("")
        summary["speed"] = [(row["title"], row["seconds"] / row["pcm-dump-scan"][0]
                             if row["pcm-dump-scan"] else 0.0,
                             row["pcm-dump-scan"][1] if row["pcm-dump-scan"] else 0.0)
                            for row in speed_rows] + [
            (f"{name[6:]} whole", secs / t[0] if t else 0.0, t[1] if t else 0.0)
            for name, secs, t in singles]
    return "\n".join(lines), summary


def category(src):
    if src in TONES:
        return "test tones"
    return src.split("-")[0].replace("alsa", "ALSA test WAVs").replace(
        "sound", "desktop sounds")


def describe(faults):
    counts = {}
    for e in faults:
        k = e["kind"] + ("" if e.get("channel") == "all" else f" ch{e.get('channel')}")
        n, first = counts.get(k, (0, e["start"]))
        counts[k] = (n + 1, min(first, e["start"]))
    return ", ".join(f"{k} ×{n} ({first})" for k, (n, first) in sorted(counts.items()))


# The goals the summary holds the figures to: planted kinds pooled by goal.
GOALS = [
    ("dropouts, repeats and silent channels", ["dropout", "repeat", "silent_channel"], 0.95),
    ("one-sample clicks (in a tone too)", ["click", "click_in_tone"], 0.9),
    ("lost frames, on and off a period boundary, with and without --period",
     ["lost_on_boundary", "lost_on_boundary_period", "lost_off_boundary",
      "lost_off_boundary_period"], 0.6),
    ("periodic clicks every 5, 10 and 20 ms",
     ["periodic_click_5ms", "periodic_click_10ms", "periodic_click_20ms"], 0.9),
    ("NaN and Inf in float dumps", ["nan", "inf"], 1.0),
    ("pops in digital silence (one-sample clicks)", ["pop_in_silence"], 0.9),
]


def summary_rows(summary, path):
    """Rows for the benchmark run's summary table (scripts/bench.sh gathers them)."""
    def row(scenario, result, goal, held):
        return f"| {scenario} | {result} | {goal} | {'yes' if held else '**no**'} |\n"
    out = []
    n, total = summary["clean"]
    out.append(row("scanner evaluation: clean dumps of recordings with a fault",
                   f"{n} of {total} ({pct(n, total)})", "≤ 2 %", total and n <= 0.02 * total))
    n, total = summary["clean_tones"]
    out.append(row("scanner evaluation: clean test tones with a fault",
                   f"{n} of {total} ({pct(n, total)})", "none", n == 0))
    for title, kinds, goal in GOALS:
        found = sum(summary["kinds"][k][0] for k in kinds)
        planted = sum(summary["kinds"][k][1] for k in kinds)
        out.append(row(f"scanner evaluation: planted {title}, found at their frame",
                       f"{found} of {planted} ({pct(found, planted)})",
                       ("all" if goal == 1.0 else "≥ %.0f %%" % (100 * goal)) if goal
                       else "figure",
                       goal is None or (planted and found >= goal * planted)))
    ok = sum(v[0] for v in summary["labels"].values())
    total = sum(v[1] for v in summary["labels"].values())
    out.append(row("scanner evaluation: mislabelled formats named or said undecidable",
                   f"{ok} of {total}", "all", ok == total))
    ok, total = summary["headers"]
    out.append(row("scanner evaluation: files with a header whose encoding is named",
                   f"{ok} of {total}", "all", ok == total))
    ok, total = summary["inputs"]
    out.append(row("scanner evaluation: inputs and flags answered as owed, no crash or hang",
                   f"{ok} of {total}", "all", ok == total))
    if "offsets" in summary:
        same, total = summary["offsets"]
        out.append(row("scanner evaluation: excerpts whose faults stay put after leading zeros",
                       f"{same} of {total}", "all", same == total))
    if summary.get("speed"):
        slowest = min(summary["speed"], key=lambda s: s[1])
        rss = max(s[2] for s in summary["speed"])
        out.append(row("scanner evaluation: slowest material on one core, and peak RSS",
                       "%.0f× real time (%s), %.0f MB" % (slowest[1], slowest[0], rss),
                       "≥ 200×", slowest[1] >= 200))
    with open(path, "a") as f:
        f.writelines(out)


# --- Files with a header, and inputs people really have -----------------------------------------

# (encoding, file type, sox output arguments or None for ffmpeg's, pattern the JSON's format name
# must hold)
HEADERS = [
    ("S16 WAV", "wav", ["-e", "signed", "-b", "16"], r"S16"),
    ("float WAV", "wav", ["-e", "floating-point", "-b", "32"], r"FLOAT"),
    ("mu-law WAV", "wav", ["-e", "mu-law", "-b", "8"], r"MU_?LAW|ULAW"),
    ("A-law WAV", "wav", ["-e", "a-law", "-b", "8"], r"A_?LAW"),
    ("IMA ADPCM WAV", "wav", ["-e", "ima-adpcm"], r"ADPCM"),
    ("FLAC, 16 bits", "flac", ["-b", "16"], r"S16|FLAC"),
    ("Ogg Vorbis", "ogg", None, r"VORBIS"),
]
HEADER_SOURCES = [(MUSIC[0], 48000, 10.0), (SPEECH[1], None, 10.0), ("alsa-Front_Center", None, 0)]


def header_jobs(pieces):
    return [dict(group="header", kind=enc, label=f"header-{i}-{src}", src=src, rate=rate,
                 dur=dur, ftype=ftype, sox_out=out, pattern=pattern)
            for i, (enc, ftype, out, pattern) in enumerate(HEADERS)
            for src, rate, dur in HEADER_SOURCES]


def run_header_job(job, pieces, out_dir, binary):
    p = pieces[job["src"]]
    rate = job["rate"] or p["rate"]
    dur = job["dur"] or p["frames"] / p["rate"]
    name = f"{job['label']}-{job['kind'].replace(' ', '_').replace(',', '')}.{job['ftype']}"
    path = os.path.join(out_dir, name)
    fx = ["trim", "5" if dur == 10.0 else "0", "%.6f" % dur, "rate", "-v", str(rate)]
    if job["sox_out"] is not None:
        cmd = ["sox", "-R", p["path"]] + job["sox_out"] + [path] + fx
    else:
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", fx[1], "-t", fx[2], "-i",
               p["path"], "-ar", str(rate), "-c:a", "libvorbis", "-q:a", "5", path]
    subprocess.run(cmd, check=True, capture_output=True)
    res = scan(binary, path, [])
    res["path"] = path
    j = res["json"] or {}
    fmt = (j.get("format") or {}).get("name", "")
    return dict(job=job, res=res, rows=[], extra=[], outcome=None, flags=[], planted=[],
                format_name=fmt, named=bool(re.search(job["pattern"], fmt or "", re.I)))


def robustness(binary, pieces, work):
    """Inputs and flags that crashed, hung or passed silently, each with the outcome the tool
    owes: a usage error (2), or a report (0 or 1) that says what is so."""
    d = os.path.join(work, "inputs")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    src = Source(pieces, SPEECH[0])
    a, ch = sox_content(src, 48000, "stereo", "16", 5.0, 4.0)
    good = os.path.join(d, dump_name("case-a", 48000, 2, "S16_LE"))
    with open(good, "wb") as f:
        f.write(a.tobytes())
    frames = len(a) // ch
    empty = os.path.join(d, dump_name("case-b", 48000, 2, "S16_LE"))
    open(empty, "wb").close()
    partial = os.path.join(d, dump_name("case-c", 48000, 2, "S16_LE"))
    with open(partial, "wb") as f:
        f.write(a.tobytes() + b"\x01\x02\x03")
    odd = os.path.join(d.encode(), b"\xff\xfe-name-48000-2ch-S16_LE.pcm")
    with open(odd, "wb") as f:
        f.write(a.tobytes())
    fifo = os.path.join(d, dump_name("case-d", 48000, 2, "S16_LE"))
    os.mkfifo(fifo)
    out = os.path.join(d, "out.json")
    raw = ["--rate", "48000", "--channels", "2", "--format", "S16_LE"]
    said_pattern = None
    cases = [
        # (what, arguments, exit statuses owed, a pattern the output must hold, stdout to)
        ("an empty dump", ["--json", out, empty], {0, 1, 2}, r"empty|no frames", None),
        ("a trailing partial frame", ["--json", out, partial], {0, 1}, r"partial|whole frame",
         None),
        ("--from nan", ["--from", "nan", good], {2}, said_pattern, None),
        ("--from 1e15", ["--from", "1e15", good], {2}, said_pattern, None),
        ("--to inf", ["--to", "inf", good], {2}, said_pattern, None),
        ("--from -1", ["--from", "-1", good], {2}, said_pattern, None),
        ("--width 1e9", ["--width", "1000000000", good], {2}, said_pattern, None),
        ("--rate nan", raw[:1] + ["nan"] + raw[2:] + [good], {2}, said_pattern, None),
        ("--channels 0", ["--channels", "0", good], {2}, said_pattern, None),
        ("--period 1e12", ["--period", "1000000000000", good], {2}, said_pattern, None),
        ("a name not UTF-8, --json -", ["--json", "-", odd], {0, 1}, "json", None),
        ("/dev/zero as a raw dump", raw + ["/dev/zero"], {2}, said_pattern, None),
        ("--json /dev/full", ["--json", "/dev/full", good], {2}, said_pattern, None),
        ("the text report to /dev/full", [good], {2}, said_pattern, "/dev/full"),
        ("a FIFO with a writer", ["--json", out, fifo], {0, 1}, "fifo", None),
    ]
    rows = []
    for what, args, owed, pattern, stdout in cases:
        if os.path.exists(out):
            os.remove(out)
        cmd = [binary.encode()] + [x if isinstance(x, bytes) else x.encode() for x in args]
        writer = None
        if pattern == "fifo":
            import threading
            state = {}

            def feed():
                try:
                    with open(fifo, "wb") as f:
                        for k in range(0, len(a), 48000 * ch):
                            f.write(a[k:k + 48000 * ch].tobytes())
                    state["ok"] = True
                except OSError as exc:
                    state["error"] = repr(exc)
            writer = threading.Thread(target=feed, daemon=True)
            writer.start()
        sink = open(stdout, "wb") if stdout else subprocess.PIPE
        try:
            r = subprocess.run(cmd, stdout=sink, stderr=subprocess.PIPE, timeout=20)
            rc, text = r.returncode, (r.stdout or b"") + r.stderr
        except subprocess.TimeoutExpired:
            rc, text = None, b""
        finally:
            if stdout:
                sink.close()
        report_json = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                report_json = f.read()
        text += report_json
        for p in args:  # what the output says, not the names it repeats
            text = text.replace(p if isinstance(p, bytes) else p.encode(), b"")
        if writer and writer.is_alive():
            # Never opened, or left half read: a reader that goes away lets the writer end.
            fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            os.close(fd)
            writer.join(5)
        if rc is None:
            verdict = "hung (killed after 20 s)"
        elif rc < 0:
            verdict = f"killed by signal {-rc}"
        elif rc not in owed:
            verdict = f"exit {rc}, owed {'/'.join(map(str, sorted(owed)))}"
        elif pattern == "json":
            try:
                json.loads(r.stdout)
                verdict = "ok"
            except ValueError:
                verdict = "stdout is not JSON"
        elif pattern == "fifo":
            try:
                got = json.loads(report_json).get("frames")
            except ValueError:
                got = None
            if "error" in state or not state.get("ok"):
                verdict = f"the writer failed: {state.get('error', 'still blocked')}"
            elif got != frames:
                verdict = f"{got} frames analysed of {frames} written"
            else:
                verdict = "ok"
        elif pattern and not re.search(pattern.encode(), text, re.I):
            verdict = f"exit {rc}, but nothing says /{pattern}/"
        else:
            verdict = "ok"
        rows.append((what, "/".join(map(str, sorted(owed))), "–" if rc is None else str(rc),
                     verdict))
    return rows


def misses(results, path):
    """Every planted fault not found and every false fault, with the command that scans it."""
    lines = ["# What the evaluation's scans missed or made up", ""]
    for r in sorted((r for r in results if "res" in r), key=lambda r: r["job"]["label"]):
        job, res = r["job"], r["res"]
        missed = [row for row in r["rows"] if not row["found"]]
        false = faults_of(res["json"]) if job["group"] in ("clean", "offset") else r["extra"]
        if not missed and not false and r["outcome"] in (None, "named", "said undecidable"):
            continue
        lines.append(f"- `{res['cmd']}` (exit {res['rc']})")
        for row in missed:
            lines.append(f"  - missed `{row['kind']}` at frame {row['frame']}"
                         + (f" (there: {', '.join(row['other'])})" if row["other"] else "")
                         + (" (a note there)" if row["noted"] else ""))
        if false:
            lines.append(f"  - faults no plant explains: {describe(false)}")
        if r["outcome"] not in (None, "named", "said undecidable"):
            lines.append(f"  - holds {LABELS[job['kind']][0]}: {r['outcome']}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--scan", required=True, help="the pcm-dump-scan binary to evaluate")
    ap.add_argument("--out", required=True, help="work directory (dumps, report)")
    ap.add_argument("--material", required=True, help="the rendered material's cache")
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--keep", action="store_true", help="keep every dump, not only the bad ones")
    ap.add_argument("--no-speed", action="store_true")
    ap.add_argument("--only", default="", help="run only the jobs whose label has this text")
    ap.add_argument("--reps", type=int, default=3, help="runs per program in the speed table")
    ap.add_argument("--cpu", type=int, default=None,
                    help="the core the speed runs are pinned to (default: the last one allowed)")
    a = ap.parse_args()

    binary = os.path.abspath(a.scan)
    t0 = time.time()
    pieces = {p["name"]: p for p in material.render(a.material)}
    dumps = os.path.join(a.out, "dumps")
    shutil.rmtree(dumps, ignore_errors=True)
    os.makedirs(dumps)
    jobs = clean_jobs(pieces) + fault_jobs(pieces) + label_jobs(pieces) + offset_jobs(pieces)
    names = [dump_name(j["label"], j["rate"], j.get("label_ch") or 0, j.get("label_fmt") or
                       j["container"]) for j in jobs]
    jobs += header_jobs(pieces)
    assert len(set(names)) == len(names), "two dumps of one name"
    jobs = [j for j in jobs if a.only in j["label"]]
    with concurrent.futures.ProcessPoolExecutor(a.jobs) as pool:
        results = list(pool.map(run_job, [(j, pieces, dumps, binary, a.keep) for j in jobs],
                                chunksize=1))
    t1 = time.time()
    inputs = robustness(binary, pieces, a.out)
    if not a.no_speed:
        cpus = sorted(os.sched_getaffinity(0))
        speed_rows = speed(binary, pieces, dumps, cpus[-1] if a.cpu is None else a.cpu,
                           a.reps)
    else:
        speed_rows = ([], [])
    text, summary = report(results, speed_rows, inputs, binary, dumps)
    print(text)
    print(f"\n({len(jobs)} dumps made and scanned in {t1 - t0:.0f} s, speed in "
          f"{time.time() - t1:.0f} s.)")
    with open(os.path.join(a.out, "report.md"), "w") as f:
        f.write(text + "\n")
    misses(results, os.path.join(a.out, "misses.md"))
    with open(os.path.join(a.out, "results.json"), "w") as f:
        json.dump({"summary": {k: v for k, v in summary.items()},
                   "dumps": [{"label": r["job"]["label"], "group": r["job"]["group"],
                              "kind": r["job"].get("kind"), "file": r.get("res", {}).get("path"),
                              "flags": r.get("flags"), "planted": r.get("planted"),
                              "rows": r.get("rows"), "outcome": r.get("outcome"),
                              "exit": r.get("res", {}).get("rc"),
                              "faults": faults_of(r.get("res", {}).get("json")),
                              "error": r.get("error")} for r in results]}, f, indent=1)
    if os.environ.get("RUVU_BENCH_DATA"):
        summary_rows(summary, os.path.join(os.environ["RUVU_BENCH_DATA"], "summary.md"))


if __name__ == "__main__":
    main()
