// The microphone's sound as 16-bit mono samples at 16,000 Hz, handed over in pieces of about 100 ms
// with their loudness. "flush" hands over the unfinished piece at once and answers {flushed}.
const RATE = 16000;
const PIECE = 1600;

class Mic extends AudioWorkletProcessor {
  constructor() {
    super();
    this.piece = new Int16Array(PIECE);
    this.n = 0;
    this.sum = 0;
    // Where the next kept sample falls, when the context does not run at 16,000 Hz.
    this.step = sampleRate / RATE;
    this.at = 0;
    this.port.onmessage = (e) => {
      if (e.data !== "flush") return;
      this.hand();
      this.port.postMessage({ flushed: true });
    };
  }

  hand() {
    if (!this.n) return;
    const b = this.piece.slice(0, this.n).buffer;
    this.port.postMessage({ b, loud: this.sum / this.n }, [b]);
    this.n = 0;
    this.sum = 0;
  }

  process(inputs, outputs) {
    const input = inputs[0] && inputs[0][0];
    if (input) {
      for (; this.at < input.length; this.at += this.step) {
        const x = Math.max(-1, Math.min(1, input[Math.floor(this.at)]));
        this.piece[this.n++] = x < 0 ? x * 0x8000 : x * 0x7fff;
        this.sum += x * x;
        if (this.n === PIECE) this.hand();
      }
      this.at -= input.length;
    }
    for (const out of outputs) for (const ch of out) ch.fill(0);
    return true;
  }
}

registerProcessor("mic", Mic);
