#!/usr/bin/env python3
"""The compare mode's evaluation: pairs of dumps made from real material through sox and ffmpeg
stages, each with what the stage did (delay, gain, drift, a change of delay, a channel map), run
through `pcm-dump-scan compare` and scored. Prints Markdown tables; not a test (nothing here is
tuned to pass).

Usage: eval.py PCM_DUMP_SCAN WORK_DIR [JOBS]
"""

import concurrent.futures
import functools
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

RATE = 48000
SECONDS = 8.0


def run(*args, **kw):
    if args[0] == "sox":
        # Repeatable noise, and no dither: the same dither in two files would be a relation.
        args = ("sox", "-R", "-D") + tuple(args[1:])
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


RAW = ["-t", "raw", "-e", "signed", "-b", "16"]


def raw_in(rate, ch):
    return RAW + ["-r", str(rate), "-c", str(ch)]


def to_stereo_dump(left, right, out):
    """Two mono files of any format into a stereo 48 kHz S16 dump of SECONDS."""
    run("sox", "-M", left, right, *raw_in(RATE, 2), out, "rate", "-v", str(RATE), "trim", "0",
        str(SECONDS), "pad", "0", str(SECONDS), "trim", "0", str(SECONDS))


def midi(path, program, notes):
    """A one-track MIDI file: (start beat, length beats, key) at 120 bpm, 480 ticks a beat."""
    events = []
    for start, length, key in notes:
        events.append((int(start * 480), 0x90, key, 90))
        events.append((int((start + length) * 480), 0x80, key, 0))
    events.sort()
    data = bytes([0x00, 0xC0, program])
    now = 0
    for tick, kind, key, vel in events:
        delta = tick - now
        now = tick
        var = [delta & 0x7F]
        delta >>= 7
        while delta:
            var.insert(0, 0x80 | (delta & 0x7F))
            delta >>= 7
        data += bytes(var + [kind, key, vel])
    data += bytes([0x00, 0xFF, 0x2F, 0x00])
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480))
        f.write(b"MTrk" + struct.pack(">I", len(data)) + data)


SENTENCES = [
    "The quick brown fox jumps over the lazy dog while the band plays on in the hall.",
    "Please call Stella and ask her to bring these things with her from the store.",
    "A dump of raw samples tells the engineer where the audio path went wrong.",
    "Seven silver swans swam silently southward under a pale and windy sky.",
]


def materials(work):
    """Stereo dumps of real material, each channel its own program."""
    m = {}
    tmp = os.path.join(work, "src")
    os.makedirs(tmp, exist_ok=True)

    def p(name):
        return os.path.join(tmp, name)

    # Two speech synthesizer voices, one sentence per channel.
    for i, (voice, extra) in enumerate([("en-us", []), ("de", [])]):
        for c in range(2):
            run("espeak-ng", "-v", voice, *extra, "-w", p(f"sp{i}{c}.wav"),
                SENTENCES[(2 * i + c) % len(SENTENCES)])
        m[f"speech_{voice}"] = (p(f"sp{i}0.wav"), p(f"sp{i}1.wav"))
    # A voice of very steady pitch: no intonation, slow.
    for c in range(2):
        run("espeak-ng", "-v", "en+m3", "-s", "120", "-m", "-w", p(f"st{c}.wav"),
            f'<speak><prosody range="x-low" pitch="low">{SENTENCES[c + 1]}</prosody></speak>')
    m["speech_steady"] = (p("st0.wav"), p("st1.wav"))
    # Tonal sounds: twelve partials per channel under a slow tremolo.
    for c, base in enumerate([173.0, 199.0]):
        freqs = [base * (1.37 ** k) for k in range(12)]
        args = []
        for f in freqs:
            args += ["sine", "%.2f" % f]
        run("sox", "-n", "-r", str(RATE), "-c", "12", p(f"t12{c}.wav"), "synth", str(SECONDS),
            *args)
        run("sox", p(f"t12{c}.wav"), p(f"tone{c}.wav"), "remix", "1-12", "vol", "0.08",
            "tremolo", str(0.3 + 0.15 * c), "40")
    m["tonal"] = (p("tone0.wav"), p("tone1.wav"))
    # Noise: pink and brown.
    run("sox", "-n", "-r", str(RATE), p("pink.wav"), "synth", str(SECONDS), "pinknoise", "vol",
        "0.3")
    run("sox", "-n", "-r", str(RATE), p("brown.wav"), "synth", str(SECONDS), "brownnoise", "vol",
        "0.3")
    m["noise"] = (p("pink.wav"), p("brown.wav"))
    # The ALSA test prompts, in turn.
    alsa = "/usr/share/sounds/alsa/"
    run("sox", alsa + "Front_Left.wav", alsa + "Rear_Center.wav", alsa + "Side_Right.wav",
        alsa + "Front_Center.wav", alsa + "Rear_Left.wav", p("alsa0.wav"))
    run("sox", alsa + "Front_Right.wav", alsa + "Side_Left.wav", alsa + "Rear_Right.wav",
        alsa + "Noise.wav", alsa + "Front_Left.wav", p("alsa1.wav"))
    m["alsa_prompts"] = (p("alsa0.wav"), p("alsa1.wav"))
    # MIDI through fluidsynth: a piano melody and a string pad.
    sf2 = "/usr/share/sounds/sf2/TimGM6mb.sf2"
    if os.path.exists(sf2) and os.path.exists("/usr/bin/fluidsynth"):
        keys = [60, 62, 64, 65, 67, 69, 71, 72, 71, 69, 67, 65, 64, 62]
        midi(p("mel.mid"), 0, [(0.5 * k, 0.45, keys[k % len(keys)]) for k in range(30)])
        midi(p("pad.mid"), 48, [(2 * k, 1.9, 48 + (k * 5) % 12) for k in range(8)] +
             [(2 * k, 1.9, 55 + (k * 5) % 12) for k in range(8)])
        for name in ("mel", "pad"):
            run("fluidsynth", "-ni", "-q", "-r", str(RATE), "-F", p(f"{name}.wav"), sf2,
                p(f"{name}.mid"))
            run("sox", p(f"{name}.wav"), p(f"{name}m.wav"), "remix", "1,2")
        m["midi"] = (p("melm.wav"), p("padm.wav"))
    # A logarithmic sweep each way.
    run("sox", "-n", "-r", str(RATE), p("sw0.wav"), "synth", str(SECONDS), "sine", "50:16000",
        "vol", "0.4")
    run("sox", "-n", "-r", str(RATE), p("sw1.wav"), "synth", str(SECONDS), "sine", "12000:80",
        "vol", "0.4")
    m["sweep"] = (p("sw0.wav"), p("sw1.wav"))
    out = {}
    for name, (l, r) in m.items():
        dump = os.path.join(work, f"{name}-a-{RATE}-2ch-S16_LE.pcm")
        to_stereo_dump(l, r, dump)
        out[name] = dump
    return out


def delayed(a, b, d, rate=RATE, ch=2):
    """B = A delayed by d frames (negative: B leads), same length."""
    n = os.path.getsize(a) // (2 * ch)
    if d >= 0:
        run("sox", *raw_in(rate, ch), a, *raw_in(rate, ch), b, "pad", f"{d}s", "trim", "0s",
            f"{n}s")
    else:
        run("sox", *raw_in(rate, ch), a, *raw_in(rate, ch), b, "trim", f"{-d}s", "pad", "0",
            f"{-d}s")


def plant(path, fault, rate, ch=2):
    """A fault in a stereo S16 dump in place: "sag" (12 dB down from 3 s to 4 s) or "noise"
    (100 ms at 5 s replaced by noise at the file's level)."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    n = len(data) // 2
    v = list(struct.unpack(f"<{n}h", bytes(data[:n * 2])))
    if fault == "sag":
        lo, hi = 3 * rate * ch, 4 * rate * ch
        for i in range(lo, min(hi, n)):
            v[i] = int(v[i] * 0.251)
    else:
        lo, hi = 5 * rate * ch, int(5.1 * rate) * ch
        rms = (sum(x * x for x in v) / max(1, n)) ** 0.5
        seed = 99
        for i in range(lo, min(hi, n)):
            seed = (seed * 1103515245 + 12345) % (1 << 31)
            v[i] = max(-32768, min(32767, int((seed / (1 << 30) - 1.0) * rms * 1.7)))
    with open(path, "wb") as f:
        f.write(struct.pack(f"<{n}h", *v))


@functools.lru_cache(maxsize=None)
def response_peak(*effects):
    """The lag (frames, to a fraction) of the peak of a stage's impulse response: the delay that a
    filtered copy is promised to have beyond the stage's own (docs/scan-compare.md)."""
    work = tempfile.mkdtemp()
    src, out = os.path.join(work, "impulse.raw"), os.path.join(work, "response.raw")
    at = 1000
    with open(src, "wb") as f:
        f.write(bytes(2 * at) + struct.pack("<h", 16384) + bytes(2 * (4 * RATE // 10)))
    run("sox", *raw_in(RATE, 1), src, *raw_in(RATE, 1), out, *effects)
    with open(out, "rb") as f:
        data = f.read()
    shutil.rmtree(work)
    v = struct.unpack("<%dh" % (len(data) // 2), data)
    # The peak whichever its sign (a stage may invert).
    sign = 1 if max(v) >= -min(v) else -1
    v = [sign * x for x in v]
    k = max(range(1, len(v) - 1), key=lambda i: v[i])
    den = v[k - 1] - 2 * v[k] + v[k + 1]
    return k - at + (0.5 * (v[k - 1] - v[k + 1]) / den if den < 0 else 0.0)


def stage(src, out, *effects, rate_out=RATE, ch_out=2):
    run("sox", *raw_in(RATE, 2), src, *raw_in(rate_out, ch_out), out, *effects)


def pairs(work, mats):
    """Yields (name, material, a, b, expect, make) where make() writes b."""
    rows = []
    names = list(mats)
    for mi, (name, a) in enumerate(mats.items()):
        rows += material_pairs(work, name, a, mats[names[(mi + 1) % len(names)]])
    return rows


def material_pairs(work, name, a, other):
    """The pairs of one material (a function of its own, so that each closure keeps its A)."""
    rows = []
    if True:
        def add(kind, expect, make, b_rate=RATE, b_ch=2, a_path=a):
            b = os.path.join(work, f"{name}-{kind}-b-{b_rate}-{b_ch}ch-S16_LE.pcm")
            rows.append((f"{name}/{kind}", name, kind, a_path, b, expect, make(b)))

        def d(b, dd):
            return lambda: delayed(a, b, dd)

        rows_delays = [0, 3, 480, 4321, -1200]
        for dd in rows_delays:
            add(f"delay{dd}", {"delay": dd, "gain": 0.0, "clean": True}, lambda b, dd=dd: d(b, dd))
        add("itself", {"delay": 0, "gain": 0.0, "clean": True, "every_window": True},
            lambda b: (lambda: run("cp", a, b)))

        def through(b, dd, *fx, rate_out=RATE, ch_out=2):
            def go():
                tmp = b + ".tmp"
                delayed(a, tmp, dd)
                stage(tmp, b, *fx, rate_out=rate_out, ch_out=ch_out)
                os.remove(tmp)
            return go

        add("gain-6", {"delay": 480, "gain": -6.0, "clean": True},
            lambda b: through(b, 480, "vol", "0.501187"))
        # A filtered copy's delay is that of the stage's impulse response's peak.
        for kind, fx, more in (("lowpass_lin", ("sinc", "-4000"), {}),
                               ("lowpass_min", ("lowpass", "4000"), {}),
                               ("highpass_lin", ("sinc", "150"), {"map": [0, 1], "inv": [0, 0]}),
                               ("highpass_min", ("highpass", "150"),
                                {"map": [0, 1], "inv": [0, 0]})):
            add(kind, {"delay": 480 + response_peak(*fx), "filter": True, **more},
                lambda b, fx=fx: through(b, 480, *fx))
        add("rate44100", {"delay": 441, "rate_b": 44100, "filter": True},
            lambda b: through(b, 480, "rate", "-v", "44100", rate_out=44100), b_rate=44100)
        for ppm in (20, 200, 1000):
            def drift(b, ppm=ppm):
                def go():
                    tmp = b + ".tmp"
                    delayed(a, tmp, 240)
                    # Read at a rate (1 + ppm) slower and converted: B has more frames a second.
                    run("sox", "-t", "raw", "-e", "signed", "-b", "16", "-c", "2", "-r",
                        "%.4f" % (RATE / (1 + ppm * 1e-6)), tmp, *raw_in(RATE, 2), b, "rate",
                        "-v", str(RATE))
                    os.remove(tmp)
                return go
            add(f"drift{ppm}", {"delay": 240, "drift": ppm, "filter": True}, drift)
        for kind, sign in (("cut20ms", -1), ("pad20ms", 1), ("cut3frames", -1)):
            frames = 3 if kind == "cut3frames" else 960
            at_b = 3 * RATE + 480  # B's frame where it happens

            def change(b, sign=sign, frames=frames):
                def go():
                    tmp = b + ".tmp"
                    delayed(a, tmp, 480)
                    with open(tmp, "rb") as f:
                        data = f.read()
                    cut = at_b * 4
                    if sign < 0:
                        data = data[:cut] + data[cut + frames * 4:]
                    else:
                        data = data[:cut] + bytes(frames * 4) + data[cut:]
                    with open(b, "wb") as f:
                        f.write(data)
                    os.remove(tmp)
                return go
            add(kind, {"delay": 480, "change_a": at_b - 480, "change_frames": sign * frames},
                change)
        add("swap", {"delay": 480, "map": [1, 0], "inv": [0, 0]},
            lambda b: through(b, 480, "remix", "2", "1"))
        add("invert", {"delay": 480, "map": [0, 1], "inv": [0, 1]},
            lambda b: through(b, 480, "remix", "1", "2v-1"))
        # Mono downmixes of A: the mean (sox's remix) and a sum at 0.7 each.
        add("downmix", {"delay": 480, "filter": True, "downmix": [0.5, 0.5]},
            lambda b: through(b, 480, "remix", "1,2", ch_out=1), b_ch=1)
        add("downmix07", {"delay": 480, "filter": True, "downmix": [0.7, 0.7]},
            lambda b: through(b, 480, "remix", "-m", "1v0.7,2v0.7", ch_out=1), b_ch=1)

        # The echo reference: B is A at 16 kHz (sox's rate), clean, with a sag of 12 dB from
        # 3 s to 4 s, or with 100 ms of noise in place of the signal at 5 s. (On a sweep, a sag
        # confined to the frequencies the sweep passes then looks like the stage's filter.)
        def echo(b, fault):
            def go():
                tmp = b + ".tmp"
                delayed(a, tmp, 480)
                stage(tmp, b, "rate", "-v", "16000", rate_out=16000)
                os.remove(tmp)
                if fault:
                    plant(b, fault, 16000)
            return go
        add("echo16k", {"delay": 160, "rate_b": 16000, "filter": True, "clean": True},
            lambda b: echo(b, None), b_rate=16000)
        add("echo16k_sag", {"delay": 160, "rate_b": 16000, "filter": True,
                            "fault": ("level_change", 3.0, 4.0)},
            lambda b: echo(b, "sag"), b_rate=16000)
        add("echo16k_noise", {"delay": 160, "rate_b": 16000, "filter": True,
                              "fault": ("not_following", 5.0, 5.1)},
            lambda b: echo(b, "noise"), b_rate=16000)

        def codec(b):
            def go():
                tmp = b + ".tmp"
                delayed(a, tmp, 480)
                enc = b + ".opus"
                run("ffmpeg", "-y", "-f", "s16le", "-ar", str(RATE), "-ac", "2", "-i", tmp,
                    "-c:a", "libopus", "-b:a", "128k", enc)
                run("ffmpeg", "-y", "-i", enc, "-f", "s16le", "-ar", str(RATE), "-ac", "2", b)
                os.remove(tmp)
                os.remove(enc)
            return go
        add("opus", {"delay": 480, "filter": True}, codec)
        # No relation: another material, a delay beyond the search, a B too short.
        add("unrelated", {"found": False}, lambda b: (lambda: run("cp", other, b)))
        add("beyond_max_delay", {"found": False}, lambda b: d(b, int(2.5 * RATE)))

        def excerpt(b, start, length):
            return lambda: run("sox", *raw_in(RATE, 2), a, *raw_in(RATE, 2), b, "trim",
                               str(start), str(length))
        add("excerpt0.2s", {"found": False}, lambda b: excerpt(b, 2.0, 0.2))
        add("excerpt1.5s", {"delay": -RATE, "clean": True}, lambda b: excerpt(b, 1.0, 1.5))
    return rows


def long_pairs(work):
    """Ten-minute pairs of MIDI music (notes drawn from a fixed sequence): B itself, B drifting by
    100 ppm, B losing 20 ms at 5 minutes."""
    sf2 = "/usr/share/sounds/sf2/TimGM6mb.sf2"
    if not (os.path.exists(sf2) and os.path.exists("/usr/bin/fluidsynth")):
        return []
    tmp = os.path.join(work, "src")
    seconds = 600
    seed = 12345
    notes = {0: [], 1: []}
    for c, program in ((0, 0), (1, 24)):
        t = 0.0
        while t < seconds * 2 - 2:  # beats at 120 bpm
            seed = (seed * 1103515245 + 12345) % (1 << 31)
            length = 0.25 * (1 + seed % 4)
            notes[c].append((t, length * 0.9, 48 + (seed >> 8) % 30))
            t += length
        midi(os.path.join(tmp, f"long{c}.mid"), program, notes[c])
        run("fluidsynth", "-ni", "-q", "-r", str(RATE), "-F", os.path.join(tmp, f"long{c}.wav"),
            sf2, os.path.join(tmp, f"long{c}.mid"))
        run("sox", os.path.join(tmp, f"long{c}.wav"), os.path.join(tmp, f"long{c}m.wav"),
            "remix", "1,2")
    a = os.path.join(work, f"long-a-{RATE}-2ch-S16_LE.pcm")
    run("sox", "-M", os.path.join(tmp, "long0m.wav"), os.path.join(tmp, "long1m.wav"),
        *raw_in(RATE, 2), a, "trim", "0", str(seconds))
    rows = []

    def add(kind, expect, make):
        b = os.path.join(work, f"long-{kind}-b-{RATE}-2ch-S16_LE.pcm")
        rows.append((f"long/{kind}", "long_midi", kind, a, b, expect, make(b)))

    add("itself", {"delay": 0, "gain": 0.0, "clean": True, "every_window": True},
        lambda b: (lambda: run("cp", a, b)))

    def drift(b):
        def go():
            tmp_b = b + ".tmp"
            delayed(a, tmp_b, 240)
            run("sox", "-t", "raw", "-e", "signed", "-b", "16", "-c", "2", "-r",
                "%.4f" % (RATE / (1 + 100e-6)), tmp_b, *raw_in(RATE, 2), b, "rate", "-v",
                str(RATE))
            os.remove(tmp_b)
        return go
    add("drift100", {"delay": 240, "drift": 100, "filter": True}, drift)

    def cut(b):
        def go():
            tmp_b = b + ".tmp"
            delayed(a, tmp_b, 480)
            at = 300 * RATE + 480
            with open(tmp_b, "rb") as f:
                data = f.read()
            with open(b, "wb") as f:
                f.write(data[:at * 4] + data[(at + 960) * 4:])
            os.remove(tmp_b)
        return go
    add("cut20ms", {"delay": 480, "change_a": 300 * RATE, "change_frames": -960}, cut)
    return rows


def compare(tool, a, b, json_path):
    p = subprocess.run([tool, "compare", a, b, "--json", json_path], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    with open(json_path) as f:
        return p.returncode, json.load(f)["compare"]


# The stages that plant something the comparison must report as an event.
FAULTS = {"cut20ms", "pad20ms", "cut3frames", "swap", "invert", "downmix", "downmix07",
          "echo16k_sag", "echo16k_noise"}


def score(row, status, c):
    name, mat, kind, a, b, x, _ = row
    s = {"name": name, "material": mat, "kind": kind, "status": status}
    found = c["found"]
    want_found = x.get("found", True)
    s["relation_ok"] = found == want_found and (found or status == 3)
    if not want_found or not found:
        return s
    d = c["delay_frames"]
    if "delay" in x:
        tol = 2.0 if x.get("filter") else 1.0
        s["delay_ok"] = d is not None and abs(d - x["delay"]) <= tol
        s["delay_err"] = None if d is None else d - x["delay"]
    if "gain" in x and c["gain_db"] is not None:
        s["gain_ok"] = abs(c["gain_db"] - x["gain"]) <= 0.5
    if "drift" in x:
        s["drift_ok"] = c["drift_ppm"] is not None and abs(c["drift_ppm"] - x["drift"]) <= 5.0
        s["drift_err"] = c["drift_ppm"] - x["drift"] if c["drift_ppm"] is not None else None
    changes = c["delay_changes"]
    if "change_a" in x:
        s["change_ok"] = len(changes) == 1 and abs(changes[0]["a_frame"] - x["change_a"]) <= 240
        if changes:
            s["change_err_ms"] = (changes[0]["a_frame"] - x["change_a"]) * 1000.0 / RATE
    elif "drift" in x or x.get("clean") or x.get("filter"):
        s["false_change"] = len(changes) > 0
    if "map" in x:
        got = [(m["a_channel"], 1 if m["inverted"] else 0) for m in c["channel_map"]]
        s["map_ok"] = got == list(zip(x["map"], x["inv"]))
    if "downmix" in x:
        m = c["channel_map"]
        mix = m[0].get("downmix") if len(m) == 1 else None
        s["downmix_ok"] = mix is not None and len(mix) == len(x["downmix"]) and all(
            abs(w - e) <= 0.05 for w, e in zip(mix, x["downmix"]))
        s["downmix_follows_ok"] = not any(e["kind"] == "not_following" and not e["note"]
                                          for e in c["events"])
    if "fault" in x:
        want, t0, t1 = x["fault"]
        s["fault_ok"] = any(e["kind"] == want and not e["note"] and e["a_start_s"] < t1 + 0.1
                            and e["a_end"] / RATE > t0 - 0.1 for e in c["events"])
    if kind not in FAULTS:
        s["fault_free_event"] = any(not e["note"] for e in c["events"])
    if x.get("clean"):
        s["events"] = sum(1 for e in c["events"] if not e["note"])
        s["clean_ok"] = s["events"] == 0 and status == 0
    if x.get("every_window"):
        s["every_window_ok"] = all(abs(p[1]) < 0.005 for p in c["delay_track"])
    return s


def main():
    tool, work = sys.argv[1], sys.argv[2]
    jobs = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    os.makedirs(work, exist_ok=True)
    mats = materials(work)
    rows = pairs(work, mats) + long_pairs(work)

    def one(row):
        row[6]()
        status, c = compare(tool, row[3], row[4], row[4] + ".json")
        os.remove(row[4])
        return score(row, status, c)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        scores = list(pool.map(one, rows))
    with open(os.path.join(work, "scores.json"), "w") as f:
        json.dump(scores, f, indent=1)
    report(scores)


def report(scores):
    keys = ["relation_ok", "delay_ok", "gain_ok", "drift_ok", "change_ok", "map_ok", "clean_ok",
            "every_window_ok", "downmix_ok", "downmix_follows_ok", "fault_ok"]
    heads = ["relation", "delay", "gain", "drift", "change", "map", "no false event",
             "itself every window", "downmix named", "downmix followed", "planted fault found"]
    mats = sorted({s["material"] for s in scores})
    print("| material | " + " | ".join(heads) + " | false change | fault-free pairs with an event |")
    print("| --- " * (len(heads) + 3) + "|")
    for m in mats + ["all"]:
        mine = [s for s in scores if m == "all" or s["material"] == m]
        cells = []
        for k in keys:
            v = [s[k] for s in mine if k in s]
            cells.append(f"{sum(v)}/{len(v)}" if v else "")
        fc = [s["false_change"] for s in mine if "false_change" in s]
        fe = [s["fault_free_event"] for s in mine if "fault_free_event" in s]
        print(f"| {m} | " + " | ".join(cells) + f" | {sum(fc)}/{len(fc)} | {sum(fe)}/{len(fe)} |")
    print()
    print("Pairs that missed:")
    for s in scores:
        bad = [k for k in keys if k in s and not s[k]] + (["false_change"] if s.get(
            "false_change") else [])
        if bad:
            extra = {k: s[k] for k in ("delay_err", "drift_err", "change_err_ms", "events",
                                       "status") if k in s and s[k] is not None}
            print(f"- {s['name']}: {', '.join(bad)} {json.dumps(extra)}")


if __name__ == "__main__":
    main()
