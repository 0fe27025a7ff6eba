# The second voice's script as the program runs it: python3 -I -B -c <script> of a virtual environment
# of Debian's Python that holds the stand-in torch and kokoro packages of tests/fakes/python.
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = open(os.path.join(HERE, "..", "..", "scripts", "kokoro_voice.py"), encoding="utf-8").read()
FAKES = os.path.join(HERE, "..", "fakes", "python")
WORD = 2400


def setUpModule():
    global ROOT, PYTHON
    ROOT = tempfile.mkdtemp()
    venv = os.path.join(ROOT, "venv")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", venv], check=True)
    lib = os.path.join(venv, "lib")
    packages = os.path.join(lib, os.listdir(lib)[0], "site-packages")
    for name in ("torch", "kokoro"):
        shutil.copytree(os.path.join(FAKES, name), os.path.join(packages, name))
    PYTHON = os.path.join(venv, "bin", "python3")
    # A kokoro that would fail, in the working folder and on PYTHONPATH, which -I must both ignore.
    os.makedirs(os.path.join(ROOT, "shadow", "kokoro"))
    with open(os.path.join(ROOT, "shadow", "kokoro", "__init__.py"), "w", encoding="utf-8") as f:
        f.write("raise ImportError('the shadow kokoro was imported')\n")


def tearDownModule():
    shutil.rmtree(ROOT)


def tone(words):
    t = np.arange(words * WORD) / 24000
    return (0.5 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)


def predicted(*sentence_words):
    sound = np.concatenate([tone(n) for n in sentence_words]) if sentence_words else np.zeros(0, np.float32)
    return base64.b64encode((np.clip(sound, -1, 1) * 32767).astype("<i2").tobytes()).decode()


class Script:
    def __init__(self, free="2e9"):
        self.log = os.path.join(ROOT, "calls.jsonl")
        if os.path.exists(self.log):
            os.remove(self.log)
        env = {"PATH": "/usr/bin:/bin", "CORVELLA_FAKE_KOKORO_LOG": self.log,
               "PYTHONPATH": os.path.join(ROOT, "shadow")}
        if free is not None:
            env["CORVELLA_FAKE_CARD_FREE"] = free
        self.p = subprocess.Popen([PYTHON, "-I", "-B", "-c", SCRIPT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env, cwd=os.path.join(ROOT, "shadow"), text=True, encoding="utf-8")

    def send(self, value):
        self.p.stdin.write(json.dumps(value) + "\n")
        self.p.stdin.flush()

    def answer(self):
        return json.loads(self.p.stdout.readline())

    def calls(self):
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def end(self):
        """Closes its input: the exit status and whatever it wrote after its last answer."""
        if not self.p.stdin.closed:
            self.p.stdin.close()
        out = self.p.stdout.read()
        self.p.wait(timeout=10)
        self.p.stdout.close()
        self.p.stderr.close()
        return self.p.returncode, out

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        if not self.p.stdout.closed:
            self.end()


class Loading(unittest.TestCase):
    def test_without_room_on_the_card_it_says_so_and_ends(self):
        for free in (None, "1e9"):
            with self.subTest(free=free):
                s = Script(free)
                self.assertEqual(s.answer(), {"error": "RuntimeError: no room on the graphics card"})
                self.assertEqual(s.end(), (1, ""))

    def test_ready_after_three_warm_up_lines_of_the_pipeline_made_offline_on_the_card(self):
        s = Script()
        self.assertEqual(s.answer(), {"ready": True})
        calls = s.calls()
        self.assertEqual(calls[0], {"lang_code": "a", "repo_id": "hexgrad/Kokoro-82M", "device": "cuda"})
        self.assertEqual([c["text"] for c in calls[1:]], ["Ready.", "Opening Settings to look for the file.",
                                                          "I need you to sign in, and then I will go on with the rest of it."])
        self.assertEqual(s.end(), (0, ""))


class Serving(unittest.TestCase):
    def setUp(self):
        self.s = Script()
        self.assertEqual(self.s.answer(), {"ready": True})

    def tearDown(self):
        self.s.stop()

    def test_answers_carry_the_sound_and_places_as_the_pipeline_made_them(self):
        cases = [
            # text, words in each sentence, [place, ms] pairs
            ("Go go now.", [3], [[0, 0], [3, 100], [6, 200]]),
            ("Bee \U0001f41d hi. Then go.", [2, 2], [[0, 0], [7, 100], [11, 200], [16, 300]]),
            ("[silent] nothing here", [], []),
        ]
        for n, (text, sentences, words) in enumerate(cases, start=1):
            with self.subTest(text=text):
                self.s.send({"id": n, "text": text})
                a = self.s.answer()
                self.assertEqual(list(a), ["id", "rate", "pcm", "words", "ms"])
                self.assertEqual((a["id"], a["rate"], a["words"]), (n, 24000, words))
                self.assertEqual(a["pcm"], predicted(*sentences))
        call = self.s.calls()[-1]
        self.assertEqual((call["voice"], call["speed"]), ("af_heart", 1.1))

    def test_a_failing_request_is_answered_with_its_error_and_the_next_is_served(self):
        self.s.send({"id": 7, "text": "[fail] now"})
        self.assertEqual(self.s.answer(), {"id": 7, "error": "ValueError: the stand-in was told to fail"})
        self.s.send({"id": 8, "text": "Fine."})
        self.assertEqual(self.s.answer()["id"], 8)

    def test_a_wake_up_warms_only_after_a_quiet_second_and_writes_nothing(self):
        made = len(self.s.calls())
        self.s.send({"wake": True})
        self.s.send({"wake": True})
        self.s.send({"id": 1, "text": "Hi."})
        self.assertEqual(self.s.answer()["id"], 1)
        self.assertEqual(len(self.s.calls()), made + 1)  # only the request: the warm-up was moments ago
        time.sleep(1.2)
        self.s.send({"wake": True})
        self.s.send({"wake": True})
        self.s.send({"id": 2, "text": "Hi."})
        self.assertEqual(self.s.answer()["id"], 2)
        self.assertEqual([c["text"] for c in self.s.calls()[made + 1:]], ["Okay.", "Hi."])
        self.assertEqual(self.s.end(), (0, ""))


if __name__ == "__main__":
    unittest.main()
