# Corvella's second voice for Buzz: the Kokoro-82M speech model on this computer's graphics card,
# behind a line protocol. Each line of standard input is one JSON object: a request {"id": n, "text": s}
# or a wake-up {"wake": true}. Each answer is one JSON line on standard output: {"ready": true} once
# the model is loaded and warmed, {"error": s} when loading failed (and the script ends), and for a
# request {"id", "rate", "pcm", "words", "ms"}, or {"id", "error"} when it failed. `pcm` is base64 of
# signed 16-bit little-endian mono samples at 24,000 a second; `words` are [place, ms] pairs, a place
# counted in UTF-16 code units of the text. Nothing is downloaded, sent anywhere or saved.
import base64
import io
import json
import os
import sys
import time
import warnings

RATE = 24000
REPO = "hexgrad/Kokoro-82M"
VOICE = "af_heart"
SPEED = 1.1
LEAST_FREE = 1.5e9  # bytes free on the card
WARM_UP = ("Ready.", "Opening Settings to look for the file.", "I need you to sign in, and then I will go on with the rest of it.")

answers = sys.stdout  # replaced by main() with the kept standard output
np = None
pipeline = None


def tell(message):
    answers.write(json.dumps(message, ensure_ascii=False) + "\n")
    answers.flush()


def failure_text(error):
    return (type(error).__name__ + ": " + str(error))[:300]


def utf16_length(text):
    return len(text.encode("utf-16-le")) // 2


def make(text):
    """The line's sound as 16-bit little-endian bytes, and its words as [place, ms] pairs."""
    pieces, words, search, offset = [], [], 0, 0.0
    for result in pipeline(text, voice=VOICE, speed=SPEED):
        audio = getattr(result, "audio", None)
        if audio is None:
            continue
        audio = np.asarray(audio, dtype=np.float32).reshape(-1)
        for token in getattr(result, "tokens", None) or ():
            found = text.find(token.text, search) if token.text else -1
            if found < 0 or token.start_ts is None:
                continue
            words.append([utf16_length(text[:found]), int(offset + token.start_ts * 1000)])
            search = found + len(token.text)
        pieces.append(audio)
        offset += len(audio) * 1000 / RATE
    sound = np.concatenate(pieces) if pieces else np.zeros(0, dtype=np.float32)
    return (np.clip(sound, -1, 1) * 32767).astype("<i2").tobytes(), words


def start():
    global np, pipeline
    warnings.filterwarnings("ignore")
    import numpy
    import torch
    from kokoro import KPipeline

    np = numpy
    if not torch.cuda.is_available() or torch.cuda.mem_get_info()[0] < LEAST_FREE:
        raise RuntimeError("no room on the graphics card")
    pipeline = KPipeline(lang_code="a", repo_id=REPO, device="cuda")
    for line in WARM_UP:
        make(line)


def serve(line, last):
    """Answers one input line; gives the new time of the last line made."""
    request = json.loads(line)
    t0 = time.perf_counter()
    if "wake" in request:
        if t0 - last > 1:
            try:
                make("Okay.")
            except Exception:
                pass  # a wake-up has no one to tell
            return time.perf_counter()
        return last
    try:
        sound, words = make(request["text"])
        tell({"id": request["id"], "rate": RATE, "pcm": base64.b64encode(sound).decode("ascii"), "words": words,
              "ms": round((time.perf_counter() - t0) * 1000)})
    except Exception as error:
        tell({"id": request.get("id"), "error": failure_text(error)})
    return t0


def main():
    global answers
    # Answers go to the real standard output alone; whatever a library prints goes to the error output.
    answers = open(os.dup(1), "w", encoding="utf-8", newline="\n")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    sys.stdin = io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8")
    try:
        start()
    except Exception as error:
        tell({"error": failure_text(error)})
        sys.exit(1)
    tell({"ready": True})
    last = time.perf_counter()
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            last = serve(line, last)
        except Exception:
            continue  # not a JSON object: the program never sends one
    sys.exit(0)


if __name__ == "__main__":
    main()
