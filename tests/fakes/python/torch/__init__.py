# A stand-in for torch, for the listener's tests: a card is there, with the free memory in bytes that
# CORVELLA_FAKE_CARD_FREE gives, only while that variable is set; a checkpoint is a JSON file.
import json
import os
import types


class _Layer:
    def reset_parameters(self):
        pass

    def float(self):
        return self


class Linear(_Layer):
    pass


class Conv1d(_Layer):
    pass


class Conv2d(_Layer):
    pass


class Embedding(_Layer):
    pass


class LayerNorm(_Layer):
    pass


nn = types.SimpleNamespace(Linear=Linear, Conv1d=Conv1d, Conv2d=Conv2d, Embedding=Embedding, LayerNorm=LayerNorm)


def load(path, map_location=None, mmap=False, weights_only=False):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _is_available():
    return "CORVELLA_FAKE_CARD_FREE" in os.environ


def _mem_get_info():
    free = float(os.environ["CORVELLA_FAKE_CARD_FREE"])
    return free, free * 2


cuda = types.SimpleNamespace(is_available=_is_available, mem_get_info=_mem_get_info)
