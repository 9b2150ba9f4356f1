#!/usr/bin/python3
"""Writes Whisper GGML files with the layout of the catalogue's quantized
Whisper models (every tensor's name, shape and type, the header, the mel
filters and a 50,257-word vocabulary) and random weights, for the benchmarks
that compare the speech library's run with whisper.cpp's own.

Usage:
  generate_whisper_bench_model.py LAYOUT OUTPUT [WORDS]  write the file (via OUTPUT.part)
  generate_whisper_bench_model.py --size LAYOUT          print the file size the layout makes

Layouts:
  small   12+12 layers, width 768, 80 mels, Q5_1 (ftype 2009): 190,085,487 bytes
  turbo   32 encoder and 4 decoder layers, width 1280, 128 mels, Q5_0
          (ftype 2008): 574,041,195 bytes
  tiny    the small layout's types at width 64 with one encoder and three
          decoder layers (for the generator's own test: whisper.cpp loads it
          in a moment)

Types, as whisper.cpp's quantizer leaves them: every 2-D tensor quantized but
the two convolution biases and the two positional embeddings (F32); the
convolution kernels F16; 1-D tensors F32. The stored ftype is the
quantization version (2) * 1000 + ggml's ftype (9 Q5_1, 8 Q5_0).

Random weights decode to the token limit through every fallback temperature,
which is neither what speech does nor quick; so the decoder carries a planted
path (as the tests' tiny model does): the positional embedding at position p
points along a direction u_p that dominates the decoder's state through its
layers, and the token embedding of the p-th planned token points along u_p
too. Whatever the audio, beam search then decodes WORDS distinct words
(default 96, about what 30 s of speech gives; at most 220, the token limit) and
the end token at the first temperature, the same on every run. The size does
not depend on WORDS.
"""
import os
import struct
import sys

import numpy as np

# The tests' generator of tiny Whisper files makes the same mel filter bank.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "test_models"))
from generate_whisper_model import mel_filters  # noqa: E402

GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1 = 0, 1, 6, 7
# The file's ftype names the model's type in ggml's ftype numbering (not its type numbering).
GGML_FTYPE = {GGML_TYPE_Q5_0: 8, GGML_TYPE_Q5_1: 9}
QUANT_VERSION = 2
# Bytes of one block of 32 values: Q5_0 {d f16, qh u32, qs[16]}, Q5_1 {d, m, qh, qs}.
BLOCK_BYTES = {GGML_TYPE_Q5_0: 22, GGML_TYPE_Q5_1: 24}

LAYOUTS = {
    #         vocab  a_ctx state head a_layer t_ctx t_layer mels  type            seed
    "small": (51865, 1500, 768, 12, 12, 448, 12, 80, GGML_TYPE_Q5_1, 1101),
    "turbo": (51866, 1500, 1280, 20, 32, 448, 4, 128, GGML_TYPE_Q5_0, 1102),
    "tiny": (51865, 1500, 64, 1, 1, 448, 3, 80, GGML_TYPE_Q5_1, 1103),
}

N_WORDS = 50257           # the BPE words the file stores (special tokens are added by whisper.cpp)
VOCAB_SECTION = 508085    # bytes of the words after the vocabulary's count: length and bytes each
N_FFT_BINS = 201          # 400-point FFT
TOKEN_EOT = 50257
FIRST_OUTPUT_POS = 3      # prompt [sot, language, transcribe, no-timestamps] at positions 0-3
DEFAULT_WORDS = 96
MAX_WORDS = 220           # whisper.cpp's token limit for a text context of 448


def planned_ids(words):
    return [1000 + 7 * k for k in range(words)]  # distinct: no repetition fallback


def vocabulary():
    """50,257 distinct words whose lengths make the section VOCAB_SECTION bytes;
    id 220 is the blank " " as in the real vocabulary (whisper.cpp looks it up)."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = []
    for i in range(N_WORDS):
        code = "".join(letters[(i // 26 ** k) % 26] for k in range(4))
        words.append((" " if i % 2 == 0 else "") + code)
    words[220] = " "
    budget = VOCAB_SECTION - 4 * N_WORDS - sum(len(w) for w in words)
    i = 0
    while budget > 0:  # lengthen words in turn, keeping them distinct (the code stays)
        if i % N_WORDS != 220:
            words[i % N_WORDS] += letters[(i // N_WORDS) % 26]
            budget -= 1
        i += 1
    data = [w.encode("ascii") for w in words]
    assert sum(4 + len(w) for w in data) == VOCAB_SECTION
    return data


def tensor_plan(layout):
    """(name, shape in PyTorch order, ggml type) of every tensor, in file order."""
    n_vocab, a_ctx, s, _, a_layer, t_ctx, t_layer, mels, qtype, _ = LAYOUTS[layout]
    plan = []

    def vec(name, n):
        plan.append((name, (n,), GGML_TYPE_F32))

    def mat(name, rows, cols):
        plan.append((name, (rows, cols), qtype))

    def block(prefix, cross):
        for a in ["attn", "cross_attn"] if cross else ["attn"]:
            mat(prefix + a + ".query.weight", s, s)
            vec(prefix + a + ".query.bias", s)
            mat(prefix + a + ".key.weight", s, s)
            mat(prefix + a + ".value.weight", s, s)
            vec(prefix + a + ".value.bias", s)
            mat(prefix + a + ".out.weight", s, s)
            vec(prefix + a + ".out.bias", s)
            vec(prefix + a + "_ln.weight", s)
            vec(prefix + a + "_ln.bias", s)
        mat(prefix + "mlp.0.weight", 4 * s, s)
        vec(prefix + "mlp.0.bias", 4 * s)
        mat(prefix + "mlp.2.weight", s, 4 * s)
        vec(prefix + "mlp.2.bias", s)
        vec(prefix + "mlp_ln.weight", s)
        vec(prefix + "mlp_ln.bias", s)

    plan.append(("encoder.positional_embedding", (a_ctx, s), GGML_TYPE_F32))
    plan.append(("encoder.conv1.weight", (s, mels, 3), GGML_TYPE_F16))
    plan.append(("encoder.conv1.bias", (s, 1), GGML_TYPE_F32))
    plan.append(("encoder.conv2.weight", (s, s, 3), GGML_TYPE_F16))
    plan.append(("encoder.conv2.bias", (s, 1), GGML_TYPE_F32))
    for i in range(a_layer):
        block("encoder.blocks.%d." % i, False)
    vec("encoder.ln_post.weight", s)
    vec("encoder.ln_post.bias", s)
    plan.append(("decoder.positional_embedding", (t_ctx, s), GGML_TYPE_F32))
    mat("decoder.token_embedding.weight", n_vocab, s)
    for i in range(t_layer):
        block("decoder.blocks.%d." % i, True)
    vec("decoder.ln.weight", s)
    vec("decoder.ln.bias", s)
    return plan


def data_bytes(shape, ggml_type):
    n = int(np.prod(shape))
    if ggml_type == GGML_TYPE_F32:
        return 4 * n
    if ggml_type == GGML_TYPE_F16:
        return 2 * n
    assert n % 32 == 0
    return n // 32 * BLOCK_BYTES[ggml_type]


def file_size(layout):
    mels = LAYOUTS[layout][7]
    size = 4 + 11 * 4 + 8 + 4 * mels * N_FFT_BINS + 4 + VOCAB_SECTION
    for name, shape, ggml_type in tensor_plan(layout):
        size += 12 + 4 * len(shape) + len(name.encode()) + data_bytes(shape, ggml_type)
    return size


def quantize(values, ggml_type):
    """ggml's reference Q5_0 / Q5_1 quantization of rows of float values."""
    x = values.reshape(-1, 32).astype(np.float32)
    if ggml_type == GGML_TYPE_Q5_0:
        idx = np.argmax(np.abs(x), axis=1)
        mx = x[np.arange(len(x)), idx]
        d = mx / -16.0
        inv = np.where(d != 0, 1.0 / np.where(d != 0, d, 1), 0)
        q = np.minimum(31, (x * inv[:, None] + 16.5).astype(np.int8)).astype(np.uint32)
        head = [d.astype("<f2").view(np.uint8).reshape(-1, 2)]
    else:
        lo, hi = x.min(axis=1), x.max(axis=1)
        d = (hi - lo) / 31.0
        inv = np.where(d != 0, 1.0 / np.where(d != 0, d, 1), 0)
        q = np.minimum(31, ((x - lo[:, None]) * inv[:, None] + 0.5).astype(np.int32)).astype(np.uint32)
        head = [d.astype("<f2").view(np.uint8).reshape(-1, 2),
                lo.astype("<f2").view(np.uint8).reshape(-1, 2)]
    qs = ((q[:, :16] & 0xF) | ((q[:, 16:] & 0xF) << 4)).astype(np.uint8)
    bits = ((q >> 4) & 1) << np.arange(32, dtype=np.uint32)
    qh = np.bitwise_or.reduce(bits, axis=1).astype("<u4").view(np.uint8).reshape(-1, 4)
    return np.concatenate(head + [qh, qs], axis=1).tobytes()


def random_blocks(rng, n_values, ggml_type, std):
    """Quantized random values of about the given spread, made as blocks
    directly (uniform 5-bit values around zero) rather than quantized."""
    n = n_values // 32
    d = np.full(n, std / 9.23, dtype="<f2").view(np.uint8).reshape(-1, 2)  # uniform 0..31: sd 9.23
    head = [d]
    if ggml_type == GGML_TYPE_Q5_1:
        head.append(np.full(n, -15.5 * std / 9.23, dtype="<f2").view(np.uint8).reshape(-1, 2))
    body = rng.integers(0, 256, size=(n, 20), dtype=np.uint8)  # qh and qs
    return np.concatenate(head + [body], axis=1).tobytes()


def tensor_data(rng, layout, name, shape, ggml_type, planted):
    s = LAYOUTS[layout][2]
    if ggml_type in BLOCK_BYTES:
        n = int(np.prod(shape))
        if name == "decoder.token_embedding.weight":
            data = bytearray(random_blocks(rng, n, ggml_type, 0.05))
            row = s // 32 * BLOCK_BYTES[ggml_type]
            for tid, u in planted:
                data[tid * row:(tid + 1) * row] = quantize(10.0 * u, ggml_type)
            return bytes(data)
        return random_blocks(rng, n, ggml_type, 0.02)
    if name.endswith("ln.weight") or name.endswith("ln_post.weight"):
        return np.ones(shape, "<f4").tobytes()
    if name.endswith(".bias"):
        return np.zeros(shape, "<f4").tobytes()
    if ggml_type == GGML_TYPE_F16:
        return (rng.standard_normal(shape) * 0.05).astype("<f2").tobytes()
    pe = (rng.standard_normal(shape) * 0.1).astype(np.float32)
    if name == "decoder.positional_embedding":
        for pos, u in planted_positions(planted):
            pe[pos] = 200.0 * u
    return pe.astype("<f4").tobytes()


def planted_positions(planted):
    # Position FIRST_OUTPUT_POS + k emits the k-th planned token; after them the end token.
    return [(FIRST_OUTPUT_POS + k, u) for k, (_, u) in enumerate(planted)]


def write_model(layout, path, n_words=DEFAULT_WORDS):
    n_vocab, a_ctx, s, head, a_layer, t_ctx, t_layer, mels, qtype, seed = LAYOUTS[layout]
    rng = np.random.default_rng(seed)
    u = rng.standard_normal((MAX_WORDS + 1, s))[:n_words + 1]
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    planted = list(zip(planned_ids(n_words) + [TOKEN_EOT], u))
    words = vocabulary()
    for k, tid in enumerate(planned_ids(n_words)):  # readable planned words (same length: same size)
        w = words[tid]
        words[tid] = (b" w%03d" % k + w)[:len(w)] if len(w) >= 5 else w
    expected = file_size(layout)
    written = 0
    with open(path + ".part", "wb") as f:
        def put(b):
            nonlocal written
            f.write(b)
            written += len(b)

        put(struct.pack("<I", 0x67676D6C))
        put(struct.pack("<11i", n_vocab, a_ctx, s, head, a_layer, t_ctx, s, head, t_layer, mels,
                        QUANT_VERSION * 1000 + GGML_FTYPE[qtype]))
        bank = mel_filters(mels)
        put(struct.pack("<ii", *bank.shape))
        put(bank.astype("<f4").tobytes())
        put(struct.pack("<i", len(words)))
        for w in words:
            put(struct.pack("<i", len(w)) + w)
        for name, shape, ggml_type in tensor_plan(layout):
            raw = name.encode()
            put(struct.pack("<iii", len(shape), len(raw), ggml_type))
            for dim in reversed(shape):  # ggml order: innermost first
                put(struct.pack("<i", dim))
            put(raw)
            put(tensor_data(rng, layout, name, shape, ggml_type, planted))
    if written != expected:
        os.remove(path + ".part")
        sys.exit("generate_whisper_bench_model.py: wrote %d bytes, the layout makes %d" %
                 (written, expected))
    os.replace(path + ".part", path)


def main(argv):
    if len(argv) == 3 and argv[1] == "--size" and argv[2] in LAYOUTS:
        print(file_size(argv[2]))
        return 0
    if len(argv) in (3, 4) and argv[1] in LAYOUTS:
        n_words = int(argv[3]) if len(argv) == 4 else DEFAULT_WORDS
        if not 1 <= n_words <= MAX_WORDS:
            sys.exit("generate_whisper_bench_model.py: WORDS must be 1 to %d" % MAX_WORDS)
        os.makedirs(os.path.dirname(os.path.abspath(argv[2])), exist_ok=True)
        write_model(argv[1], argv[2], n_words)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
