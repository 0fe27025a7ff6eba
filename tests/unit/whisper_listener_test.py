# The speech listener script's own functions, loaded without a model: only numpy is needed.
import base64
import os
import runpy
import unittest

import numpy as np

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "whisper_listener.py")
L = runpy.run_path(SCRIPT)
RATE = 16000


def tone(seconds, level=0.3):
    t = np.arange(int(round(seconds * RATE))) / RATE
    return (level * np.sin(2 * np.pi * 220 * t)).astype(np.float32)


def silence(seconds):
    return np.zeros(int(round(seconds * RATE)), dtype=np.float32)


def pcm(sound):
    return base64.b64encode((np.asarray(sound) * 32767).astype("<i2").tobytes()).decode()


class Patched:
    """The script's hearing and answers replaced: every look that hears sound gives "w<n>"."""

    def __init__(self, texts=None):
        self.g = L["handle"].__globals__
        self.said, self.heard, self.texts = [], [], texts

    def hear(self, sound, earlier):
        self.heard.append((len(sound), earlier))
        if self.texts is not None:
            return self.texts.pop(0)
        return "w%d" % len(self.heard)

    def __enter__(self):
        self.saved = (self.g["hear"], self.g["say"])
        self.g["hear"], self.g["say"] = self.hear, self.said.append
        return self

    def __exit__(self, *rest):
        self.g["hear"], self.g["say"] = self.saved


class Spoken(unittest.TestCase):
    def test_a_fifth_of_a_second_louder_than_the_room(self):
        cases = [
            ("239 ms, quiet start", np.concatenate([silence(0.04), tone(0.199)]), False),
            ("240 ms, quiet start", np.concatenate([silence(0.04), tone(0.2)]), True),
            ("loud throughout, no room to compare", tone(1.0), False),
            ("a hum below the floor", np.concatenate([silence(1), tone(1, 0.005)]), False),
            ("nine loud frames", np.concatenate([silence(1), tone(0.18)]), False),
            ("ten loud frames", np.concatenate([silence(1), tone(0.2)]), True),
        ]
        for name, sound, expected in cases:
            with self.subTest(name):
                self.assertEqual(L["spoken"](sound), expected)


class QuietPlace(unittest.TestCase):
    def test_the_last_pause_of_600_ms_after_sound(self):
        cases = [
            ("a pause between words", [tone(1), silence(0.6), tone(0.5)], (16000, 25600)),
            ("too short", [tone(1), silence(0.58), tone(0.5)], None),
            ("the later of two", [tone(1), silence(0.8), tone(1), silence(0.7), tone(0.4)], (44800, 56000)),
            ("nothing said before it", [silence(2), tone(0.5)], None),
            ("under 40 frames", [tone(0.2), silence(0.58)], None),
        ]
        for name, parts, expected in cases:
            with self.subTest(name):
                self.assertEqual(L["quiet_place"](np.concatenate(parts)), expected)


class Settle(unittest.TestCase):
    def test_past_24_seconds_without_a_pause_it_cuts_in_the_softest_100_ms(self):
        sound = tone(26)
        sound[320000:321600] *= 0.3  # at 20 s: soft, but no pause
        with Patched() as p:
            left, done = L["settle"](sound, "before", False)
        self.assertEqual(p.heard, [(320800, "before")])
        self.assertEqual(len(left), 26 * RATE - 320800)
        self.assertEqual(done, "before w1")

    def test_a_pause_settles_the_words_before_it_and_a_whole_short_turn_stays(self):
        sound = np.concatenate([tone(2), silence(1), tone(1)])
        with Patched() as p:
            left, done = L["settle"](sound, "", False)
            self.assertEqual(p.heard, [(32000 + 3200, "")])
            self.assertEqual(len(left), len(sound) - (48000 - 3200))
            self.assertEqual(done, "w1")
            self.assertEqual(L["settle"](sound, "x", True)[1], "x")
            self.assertEqual(len(p.heard), 1)


class Batches(unittest.TestCase):
    def run_batches(self, batches, texts=None):
        turn = L["Turn"]()
        with Patched(texts) as p:
            goes_on = [L["handle"](batch, turn) for batch in batches]
        return turn, p, goes_on

    def test_end_then_clear_in_one_batch_starts_the_new_turn_without_finishing_the_old(self):
        turn, p, _ = self.run_batches([[{"clear": 1}, {"audio": pcm(tone(0.3))}], [{"end": True}, {"clear": 2}]])
        self.assertEqual((turn.number, len(turn.sound), p.said), (2, 0, []))

    def test_a_long_silence_before_the_first_word_is_cut_back_to_a_second(self):
        turn, p, _ = self.run_batches([[{"clear": 3}, {"audio": pcm(silence(4))}]])
        self.assertEqual(len(turn.sound), RATE)
        self.assertEqual(p.heard, [(RATE, "")])
        self.assertEqual(p.said, [{"turn": 3, "done": "", "live": "w1"}])

    def test_looks_keep_the_live_words_and_the_end_finishes_the_turn(self):
        turn, p, _ = self.run_batches(
            [
                [{"clear": 4}, {"audio": pcm(tone(0.5))}],
                [{"audio": pcm(tone(0.3))}],  # under 0.45 s new: no look
                [{"audio": pcm(tone(0.2))}],  # a look that hears nothing
                [{"end": True}],
            ],
            texts=["hello", "", "hello world"],
        )
        self.assertEqual(
            p.said,
            [
                {"turn": 4, "done": "", "live": "hello"},
                {"turn": 4, "done": "", "live": "hello"},
                {"turn": 4, "done": "hello world", "live": "", "finished": True},
            ],
        )
        self.assertEqual((len(turn.sound), turn.done, turn.looked, turn.number), (0, "", 0, 4))

    def test_an_end_that_hears_nothing_keeps_the_words_shown(self):
        _, p, _ = self.run_batches([[{"clear": 6}, {"audio": pcm(tone(0.5))}], [{"end": True}]], texts=["hello", ""])
        self.assertEqual(p.said[-1], {"turn": 6, "done": "hello", "live": "", "finished": True})

    def test_two_seconds_of_silence_then_the_end_finish_with_no_words(self):
        turn = L["Turn"]()
        said = []
        g = L["handle"].__globals__
        saved, g["say"] = g["say"], said.append
        try:
            L["handle"]([{"clear": 5}, {"audio": pcm(silence(2))}, {"end": True}], turn)
        finally:
            g["say"] = saved
        self.assertEqual(said, [{"turn": 5, "done": "", "live": "", "finished": True}])

    def test_pieces_in_order_then_only_the_newest_live_one(self):
        piece = pcm(tone(0.3))
        _, p, _ = self.run_batches(
            [
                [
                    {"seg": 1, "pcm": piece, "live": True},
                    {"seg": 2, "pcm": piece},
                    {"seg": 3, "pcm": piece, "live": True},
                    {"seg": 4, "pcm": piece, "live": False},
                ]
            ]
        )
        self.assertEqual([{k: v for k, v in m.items() if k != "ms"} for m in p.said],
                         [{"seg": 1, "skipped": True}, {"seg": 2, "text": "w1"}, {"seg": 4, "text": "w2"},
                          {"seg": 3, "text": "w3"}])
        self.assertTrue(all(isinstance(m["ms"], int) for m in p.said[1:]))

    def test_the_end_of_input_stops_before_anything_of_its_batch_is_heard(self):
        _, p, goes_on = self.run_batches([[{"seg": 1, "pcm": pcm(tone(0.3))}, L["END"], {"end": True}]])
        self.assertEqual((goes_on, p.heard, p.said), ([False], [], []))


class Texts(unittest.TestCase):
    def test_join_and_failure_text(self):
        self.assertEqual(L["join"]("a", ""), "a")
        self.assertEqual(L["join"]("", "b "), "b")
        self.assertEqual(L["join"]("a", "b"), "a b")
        self.assertEqual(L["failure_text"](RuntimeError("x" * 400)), "RuntimeError: " + "x" * 286)


if __name__ == "__main__":
    unittest.main()
