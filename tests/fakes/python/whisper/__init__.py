# A stand-in for the Whisper package, for the listener's tests: every decode answers the text in
# CORVELLA_FAKE_WHISPER_TEXT (after CORVELLA_FAKE_WHISPER_DELAY seconds), or, when
# CORVELLA_FAKE_WHISPER_TEXTS holds a JSON list, the next text of that list (its last one once it is used
# up), and, when CORVELLA_FAKE_WHISPER_LOG names a file, adds one JSON line to it: the samples heard,
# fp16 and the prompt, and with CORVELLA_FAKE_WHISPER_SOUND set the heard samples themselves, as 16-bit
# values.
import json
import os
import time

from . import model


class _Mel:
    def __init__(self, samples, audio=None):
        self.samples = samples
        self.audio = audio

    def to(self, device):
        return self


def pad_or_trim(audio):
    return audio  # the length stays, for the log


def log_mel_spectrogram(audio, n_mels=80):
    return _Mel(len(audio), audio)


class DecodingOptions:
    def __init__(self, **options):
        self.__dict__.update(options)


class _Result:
    def __init__(self, text):
        self.text = text
        self.no_speech_prob = 0.1
        self.avg_logprob = -0.2
        self.compression_ratio = 1.3


_decodes = [0]  # decodes so far, for the scripted texts


def decode(model, mel, options):
    log = os.environ.get("CORVELLA_FAKE_WHISPER_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            line = {"samples": mel.samples, "fp16": options.fp16, "prompt": options.prompt}
            if os.environ.get("CORVELLA_FAKE_WHISPER_SOUND") and mel.audio is not None:
                line["sound"] = [int(round(float(x) * 32768)) for x in mel.audio]
            f.write(json.dumps(line) + "\n")
    time.sleep(float(os.environ.get("CORVELLA_FAKE_WHISPER_DELAY", "0")))
    texts = json.loads(os.environ.get("CORVELLA_FAKE_WHISPER_TEXTS", "[]"))
    if texts:
        _decodes[0] += 1
        return _Result(texts[min(_decodes[0], len(texts)) - 1])
    return _Result(os.environ.get("CORVELLA_FAKE_WHISPER_TEXT", " Hello there. "))


def load_model(name, device="cpu"):
    if not os.path.isfile(name):
        raise RuntimeError("no such model: " + name)
    loaded = model.Whisper(model.ModelDimensions(n_mels=80))
    loaded.device = device
    return loaded
