# A stand-in for the kokoro package, for the second voice's tests. KPipeline makes one result per
# sentence: 0.1 s of a 440 Hz tone at half strength for each word, the words as tokens 0.1 s apart and
# the punctuation as tokens without a time. Cues in the text: "[slow]" waits 1.5 s first, "[fail]"
# raises, "[silent]" gives results without audio. Each text asked for is added as one JSON line to the
# file CORVELLA_FAKE_KOKORO_LOG names, when it is set.
import json
import os
import re
import time
import types

import numpy as np

RATE = 24000
WORD = 2400  # samples a word


def tone(words):
    t = np.arange(words * WORD) / RATE
    return (0.5 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)


class KPipeline:
    def __init__(self, lang_code, repo_id=None, device=None):
        self.made = []
        if os.environ.get("CORVELLA_FAKE_KOKORO_LOG"):
            with open(os.environ["CORVELLA_FAKE_KOKORO_LOG"], "a", encoding="utf-8") as f:
                f.write(json.dumps({"lang_code": lang_code, "repo_id": repo_id, "device": device}) + "\n")

    def __call__(self, text, voice=None, speed=1):
        if os.environ.get("CORVELLA_FAKE_KOKORO_LOG"):
            with open(os.environ["CORVELLA_FAKE_KOKORO_LOG"], "a", encoding="utf-8") as f:
                f.write(json.dumps({"text": text, "voice": voice, "speed": speed}, ensure_ascii=False) + "\n")
        if "[slow]" in text:
            time.sleep(1.5)
        if "[fail]" in text:
            raise ValueError("the stand-in was told to fail")
        for sentence in re.findall(r"[^.!?]+[.!?]*", text):
            if not sentence.strip():
                continue
            tokens, words = [], 0
            for piece in re.findall(r"\w+|[^\w\s]", sentence):
                if re.match(r"\w", piece):
                    tokens.append(types.SimpleNamespace(text=piece, start_ts=words * 0.1))
                    words += 1
                else:
                    tokens.append(types.SimpleNamespace(text=piece, start_ts=None))
            audio = None if "[silent]" in text else tone(words)
            yield types.SimpleNamespace(audio=audio, tokens=tokens)
