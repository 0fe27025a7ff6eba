# Corvella's speech listener: Whisper on this computer, behind a line protocol. Each line of standard
# input is one JSON object ({"clear": n}, {"audio": s}, {"end": true}, {"seg": n, "pcm": s, "live": b});
# each answer is one JSON object on standard output. Sound is base64 of signed 16-bit little-endian mono
# samples at 16,000 a second. Nothing is sent anywhere and nothing is saved.
#
# The functions above main() need numpy alone, so that they can be tried without a model.
import base64
import json
import os
import queue
import sys
import threading
import time

try:
    import numpy as np
except ImportError as error:  # reported by the start, as every failure to load is
    np, numpy_missing = None, error

RATE = 16000
STEP = 0.45  # seconds of new sound between two looks at a turn
LONGEST = 24  # seconds of sound looked at in one go
FRAME = 320  # 20 ms

answers = sys.stdout  # replaced by main() with the kept standard output
whisper = None
model = None
card = False


def say(message):
    answers.write(json.dumps(message, ensure_ascii=False) + "\n")
    answers.flush()


def failure_text(error):
    return (type(error).__name__ + ": " + str(error))[:300]


def samples(text):
    raw = base64.b64decode(text or "")
    raw = raw[: len(raw) - len(raw) % 2]
    return np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0


def frame_loudness(sound):
    n = len(sound) // FRAME
    frames = np.asarray(sound[: n * FRAME], dtype=np.float64).reshape(n, FRAME)
    return np.sqrt((frames**2).mean(axis=1))


def loudness(sound):
    return float(np.sqrt(np.mean(np.asarray(sound, dtype=np.float64) ** 2))) if len(sound) else 0.0


def spoken(sound):
    """True when at least a fifth of a second is clearly louder than the room."""
    if len(sound) // FRAME < 12:
        return False
    loud = frame_loudness(sound)
    threshold = max(0.006, 2 * float(np.percentile(loud, 10)))
    return int((loud > threshold).sum()) >= 10


def hear(sound, earlier):
    if not spoken(sound):
        return ""
    mel = whisper.log_mel_spectrogram(whisper.pad_or_trim(sound), model.dims.n_mels).to(model.device)
    # Earlier words help with names, but on a very short piece Whisper just repeats them.
    prompt = earlier[-200:] if len(sound) > 3 * RATE and earlier else None
    options = whisper.DecodingOptions(language="en", without_timestamps=True, fp16=card, prompt=prompt)
    result = whisper.decode(model, mel, options)
    # Silence makes Whisper invent words, and noise makes it repeat itself.
    if (result.no_speech_prob > 0.6 and result.avg_logprob < -0.5) or result.compression_ratio > 2.6:
        return ""
    return result.text.strip()


def quiet_place(sound):
    """The last pause of at least 600 ms with sound before it, as (start, end) in samples, or None."""
    n = len(sound) // FRAME
    if n < 40:
        return None
    loud = frame_loudness(sound)
    floor = max(0.004, 2.5 * float(np.percentile(loud, 10)), 0.12 * float(np.percentile(loud, 95)))
    quiet = loud < floor
    i = n
    while i > 0:
        while i > 0 and not quiet[i - 1]:
            i -= 1
        end = i
        while i > 0 and quiet[i - 1]:
            i -= 1
        if end - i >= 30 and i > 0:
            return i * FRAME, end * FRAME
    return None


def join(a, b):
    return a.strip() if not b else (a + " " + b).strip()


def settle(sound, done, whole):
    """Takes the finished parts off the front of the sound: gives what is left and the done words."""
    longest = LONGEST * RATE
    while True:
        part = sound[:longest]
        pause = None
        if not (whole and len(sound) <= longest):
            pause = quiet_place(part)
        if pause is None and len(sound) > longest:
            tail = len(part) - 6 * RATE
            blocks = np.asarray(part[tail:], dtype=np.float64).reshape(-1, 1600)
            softest = int(np.argmin((blocks**2).mean(axis=1)))
            cut = tail + softest * 1600 + 800
            pause = (cut, cut)
        if pause is None:
            return sound, done
        start, end = pause
        done = join(done, hear(sound[: min(start + 3200, end)], done))
        sound = sound[max(end - 3200, start) :]
        if len(sound) <= longest:
            return sound, done


class Turn:
    def __init__(self):
        self.sound = np.zeros(0, dtype=np.float32)
        self.done = ""
        self.looked = 0
        self.number = 0
        self.shown = ""


END = object()  # the end of standard input


def handle(batch, turn):
    """One batch of messages; False at the end of the input."""
    pieces, live, ending = [], None, False
    for message in batch:
        if message is END:
            return False
        if not isinstance(message, dict):
            continue
        if message.get("seg") is not None:
            if not message.get("live"):
                pieces.append(message)
                continue
            # Only the newest live look is worth the time.
            if live is not None:
                say({"seg": live["seg"], "skipped": True})
            live = message
        elif message.get("clear") not in (None, 0):
            turn.sound = np.zeros(0, dtype=np.float32)
            turn.done, turn.shown, turn.looked, ending = "", "", 0, False
            turn.number = message["clear"]
        elif message.get("end") is True:
            ending = True
        elif message.get("audio"):
            turn.sound = np.concatenate([turn.sound, samples(message["audio"])])
    for piece in pieces + ([live] if live is not None else []):
        began = time.perf_counter()
        text = hear(samples(piece.get("pcm")), "")
        say({"seg": piece["seg"], "text": text, "ms": round((time.perf_counter() - began) * 1000)})
    if ending:
        before = len(turn.sound)
        turn.sound, turn.done = settle(turn.sound, turn.done, True)
        last = hear(turn.sound, turn.done)
        if not last and len(turn.sound) == before:
            last = turn.shown  # words the user has seen are not taken away by the last look either
        turn.done = join(turn.done, last)
        say({"turn": turn.number, "done": turn.done, "live": "", "finished": True})
        turn.sound, turn.done, turn.shown, turn.looked = np.zeros(0, dtype=np.float32), "", "", 0
    elif len(turn.sound) - turn.looked >= int(STEP * RATE):
        before = len(turn.sound)
        turn.sound, turn.done = settle(turn.sound, turn.done, False)
        if len(turn.sound) < before:
            turn.shown = ""
        # Nobody has spoken yet: a long silence before the first word costs nothing.
        if len(turn.sound) > 3 * RATE and loudness(turn.sound) < 0.0015:
            turn.sound = turn.sound[-RATE:]
        turn.looked = len(turn.sound)
        heard = hear(turn.sound, turn.done)
        if heard:
            turn.shown = heard  # one unsure look does not take words away again
        say({"turn": turn.number, "done": turn.done, "live": turn.shown})
    return True


def load_on_card(torch, path):
    # The weights are overwritten by the checkpoint, so their random start is skipped.
    for kind in (torch.nn.Linear, torch.nn.Conv1d, torch.nn.Conv2d, torch.nn.Embedding, torch.nn.LayerNorm):
        kind.reset_parameters = lambda self: None
    checkpoint = torch.load(path, map_location="cpu", mmap=True, weights_only=True)
    loaded = whisper.model.Whisper(whisper.model.ModelDimensions(**checkpoint["dims"]))
    # By assignment, so that the stored half-size weights stay half size.
    loaded.load_state_dict(checkpoint["model_state_dict"], assign=True)
    loaded = loaded.to("cuda")
    for part in loaded.modules():
        if isinstance(part, torch.nn.LayerNorm):
            part.float()  # Whisper always works the layer norms out in full size
    loaded.eval()
    return loaded


def start():
    global whisper, model, card
    if np is None:
        raise numpy_missing
    import torch
    import whisper as found

    whisper = found
    folder = os.path.join(os.path.expanduser("~"), ".cache", "whisper")
    turbo, base = os.path.join(folder, "large-v3-turbo.pt"), os.path.join(folder, "base.pt")
    card = bool(os.path.isfile(turbo) and torch.cuda.is_available() and torch.cuda.mem_get_info()[0] > 2.5e9)
    if card:
        model = load_on_card(torch, turbo)
    elif os.path.isfile(base):
        model = whisper.load_model(base, device="cpu")
    else:
        raise RuntimeError("Whisper has no model on this computer")
    # The first look is slow, so it is done now: a second of silence, then a second of noise.
    noise = np.random.default_rng(1).normal(0, 0.1, RATE).astype(np.float32)
    hear(np.concatenate([np.zeros(RATE, dtype=np.float32), noise]), "")


def read_input(lines):
    for line in sys.stdin:
        try:
            lines.put(json.loads(line))
        except ValueError:
            pass  # the program never sends such a line
    lines.put(END)


def main():
    global answers
    # Answers go to the real standard output alone; whatever a library prints goes to the error output.
    answers = open(os.dup(1), "w", encoding="utf-8", newline="\n")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    try:
        start()
    except Exception as error:
        say({"error": failure_text(error)})
        sys.exit(1)
    # Standard input is read only once loading is over; the program keeps what it sent meanwhile.
    lines = queue.Queue()
    threading.Thread(target=read_input, args=(lines,), daemon=True).start()
    say({"ready": True, "card": card})
    turn = Turn()
    while True:
        batch = [lines.get()]
        while True:
            try:
                batch.append(lines.get_nowait())
            except queue.Empty:
                break
        try:
            if not handle(batch, turn):
                sys.exit(0)
        except Exception as error:
            say({"error": failure_text(error)})
            sys.exit(1)


if __name__ == "__main__":
    main()
