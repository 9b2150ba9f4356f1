#!/usr/bin/python3
"""Writes tiny Whisper models in whisper.cpp's GGML file format for the tests and
benchmarks of the speech library.

Usage: /usr/bin/python3 generate_whisper_model.py OUTPUT_DIR

Real Whisper weights come from model hubs the build cannot reach. These files
have the real layout and the real vocabulary size (51865, the multilingual
one, so every language code works), a state width of 32 and few layers, so
whisper.cpp loads them as it loads a real model and a run over 30 s of audio
takes a fraction of a second. The layout (whisper.cpp, whisper_model_load):
magic 0x67676d6c; eleven int32 hyperparameters (n_vocab, n_audio_ctx,
n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
n_text_head, n_text_layer, n_mels, ftype); the mel filters (int32 n_mel, int32
n_fft, floats); the vocabulary (int32 count, then each token as int32 length
and bytes); then every tensor (int32 n_dims, int32 name length, int32 type,
the dimensions in ggml order, the name, the data). ftype 1: matrices and the
two convolution kernels are F16 (whisper.cpp asserts on other kernels),
biases, norms and positional embeddings F32.

Traps this generator stays clear of: a decoder of exactly two layers is read
as a distilled model (three here); random weights decode up to the token limit
and then through every fallback temperature, which takes long with real
context sizes (the text context here is 64, so a window decodes at most 28
tokens).

Files written (OUTPUT_DIR/whisper/):
  ggml-tiny-test.bin     seed 20240611. Random encoder and decoder layers
                         (small weights), plus a planted path through the
                         decoder: its positional embedding at position p points
                         along a direction u_p that dominates the decoder's
                         state, and the token embedding of the p-th planned
                         token points along u_p too, so whatever the audio,
                         beam search decodes the planned tokens
                         " kestrel vale hears you" and then the end token at the
                         first temperature (deterministic: no sampling), and
                         language detection picks "en". About 4 MB.
  ggml-tiny-repeats.bin  every weight random, seed 7, a text context of 16 and
                         one decoder layer: no decode reaches the end token
                         within its 4 tokens, so whisper.cpp tries every
                         temperature and keeps a text that ran to the token
                         limit (the library reports it as repetition).
"""
import os
import struct
import sys

import numpy as np

N_VOCAB = 51865          # multilingual: 99 languages
N_AUDIO_CTX = 1500       # 30 s windows, as every Whisper model
N_STATE = 64
N_HEAD = 1              # heads of 64, as in every Whisper model (ggml's SIMD dot products want 64)
N_AUDIO_LAYER = 1
N_TEXT_CTX = 64
N_TEXT_LAYER = 3         # not 2: a two-layer decoder is read as a distilled model
REPEATS_TEXT_CTX = 16    # the repeating model: at most 4 tokens a window
REPEATS_TEXT_LAYER = 1
N_MELS = 80
N_FFT_BINS = 201         # 400-point FFT
FTYPE_F16 = 1
GGML_TYPE_F32 = 0
GGML_TYPE_F16 = 1

# whisper.cpp's special tokens for the 51865-token vocabulary.
TOKEN_EOT = 50257
TOKEN_SOT = 50258
TOKEN_LANG_EN = TOKEN_SOT + 1
TOKEN_NOT = 50363        # no timestamps: the last prompt token

PLANNED = [(1201, " kestrel"), (2302, " vale"), (3403, " hears"), (4504, " you")]
FIRST_OUTPUT_POS = 3     # prompt [sot, language, transcribe, not] fills positions 0-3


def vocabulary():
    """50257 text tokens (the count real files store): syllables, some with a
    leading space, the blank token " " at id 220 as in the real vocabulary
    (whisper.cpp looks it up by text), and the planned words at their ids."""
    cons = "bdfgklmnprstvz"
    vows = "aeiou"
    syl = [c + v for c in cons for v in vows]
    words = []
    for i in range(50257):
        w = syl[i % len(syl)] + syl[(i // len(syl)) % len(syl)]
        words.append((" " if i % 3 == 0 else "") + w)
    words[220] = " "
    for tid, text in PLANNED:
        words[tid] = text
    return [w.encode("utf-8") for w in words]


def mel_filters(n_mels=N_MELS):
    """A triangular mel filter bank over 201 FFT bins at 16 kHz (80 bands by default)."""
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10 ** (m / 2595.0) - 1.0)

    freqs = np.linspace(0, 8000, N_FFT_BINS)
    points = mel_to_hz(np.linspace(hz_to_mel(0), hz_to_mel(8000), n_mels + 2))
    bank = np.zeros((n_mels, N_FFT_BINS), dtype=np.float32)
    for m in range(n_mels):
        lo, mid, hi = points[m], points[m + 1], points[m + 2]
        up = (freqs - lo) / max(mid - lo, 1e-6)
        down = (hi - freqs) / max(hi - mid, 1e-6)
        bank[m] = np.maximum(0.0, np.minimum(up, down))
    return bank


def tensors(rng, planted, n_text_ctx, n_text_layer):
    s = N_STATE
    t = {}

    def normal(shape, scale):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    def block(prefix, cross):
        t[prefix + "mlp_ln.weight"] = np.ones(s, np.float32)
        t[prefix + "mlp_ln.bias"] = np.zeros(s, np.float32)
        t[prefix + "mlp.0.weight"] = normal((4 * s, s), 0.02)
        t[prefix + "mlp.0.bias"] = np.zeros(4 * s, np.float32)
        t[prefix + "mlp.2.weight"] = normal((s, 4 * s), 0.02)
        t[prefix + "mlp.2.bias"] = np.zeros(s, np.float32)
        for a in ["attn", "cross_attn"] if cross else ["attn"]:
            t[prefix + a + "_ln.weight"] = np.ones(s, np.float32)
            t[prefix + a + "_ln.bias"] = np.zeros(s, np.float32)
            for w in ["query", "key", "value", "out"]:
                t[prefix + a + "." + w + ".weight"] = normal((s, s), 0.02)
                if w != "key":
                    t[prefix + a + "." + w + ".bias"] = np.zeros(s, np.float32)

    t["encoder.positional_embedding"] = normal((N_AUDIO_CTX, s), 0.1)
    t["encoder.conv1.weight"] = normal((s, N_MELS, 3), 0.05)
    t["encoder.conv1.bias"] = np.zeros((s, 1), np.float32)
    t["encoder.conv2.weight"] = normal((s, s, 3), 0.05)
    t["encoder.conv2.bias"] = np.zeros((s, 1), np.float32)
    t["encoder.ln_post.weight"] = np.ones(s, np.float32)
    t["encoder.ln_post.bias"] = np.zeros(s, np.float32)
    for i in range(N_AUDIO_LAYER):
        block("encoder.blocks.%d." % i, False)

    pe = normal((n_text_ctx, s), 0.1)
    te = normal((N_VOCAB, s), 0.1)
    if planted:
        # Position p's state points along u_p (norm 100 beats every other part
        # of the state); the token to emit there points along u_p with norm 10,
        # far above the other tokens (norm about 0.6).
        u = rng.standard_normal((n_text_ctx, s))
        u /= np.linalg.norm(u, axis=1, keepdims=True)
        plan = [(0, TOKEN_LANG_EN)]  # language detection decodes at position 0
        for k, (tid, _) in enumerate(PLANNED):
            plan.append((FIRST_OUTPUT_POS + k, tid))
        plan.append((FIRST_OUTPUT_POS + len(PLANNED), TOKEN_EOT))
        for pos, tid in plan:
            pe[pos] = 100.0 * u[pos]
            te[tid] = 10.0 * u[pos]
    t["decoder.positional_embedding"] = pe
    t["decoder.token_embedding.weight"] = te
    t["decoder.ln.weight"] = np.ones(s, np.float32)
    t["decoder.ln.bias"] = np.zeros(s, np.float32)
    for i in range(n_text_layer):
        block("decoder.blocks.%d." % i, True)
    return t


def write_model(path, seed, planted, n_text_ctx=N_TEXT_CTX, n_text_layer=N_TEXT_LAYER):
    rng = np.random.default_rng(seed)
    with open(path + ".part", "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_AUDIO_LAYER,
                            n_text_ctx, N_STATE, N_HEAD, n_text_layer, N_MELS, FTYPE_F16))
        bank = mel_filters()
        f.write(struct.pack("<ii", *bank.shape))
        f.write(bank.astype("<f4").tobytes())
        words = vocabulary()
        f.write(struct.pack("<i", len(words)))
        for w in words:
            f.write(struct.pack("<i", len(w)))
            f.write(w)
        for name, data in tensors(rng, planted, n_text_ctx, n_text_layer).items():
            f16 = data.ndim == 3 or (data.ndim == 2 and name.endswith(".weight"))
            if f16:
                data = data.astype("<f2")
            else:
                data = data.astype("<f4")
            raw = name.encode("utf-8")
            f.write(struct.pack("<iii", data.ndim, len(raw), GGML_TYPE_F16 if f16 else GGML_TYPE_F32))
            for d in reversed(data.shape):
                f.write(struct.pack("<i", d))
            f.write(raw)
            f.write(np.ascontiguousarray(data).tobytes())
    os.replace(path + ".part", path)


def main():
    out = os.path.join(sys.argv[1], "whisper")
    os.makedirs(out, exist_ok=True)
    write_model(os.path.join(out, "ggml-tiny-test.bin"), 20240611, planted=True)
    write_model(os.path.join(out, "ggml-tiny-repeats.bin"), 7, planted=False,
                n_text_ctx=REPEATS_TEXT_CTX, n_text_layer=REPEATS_TEXT_LAYER)


if __name__ == "__main__":
    main()
