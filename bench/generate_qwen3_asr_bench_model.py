#!/usr/bin/python3
"""Writes a Qwen3-ASR pair with the real dimensions and types of the
catalogue's published files (llama.cpp's converter layout, Q8_0) and random
weights, for the benchmarks that compare the speech library's run with
llama.cpp's own llama-mtmd-cli.

Usage:
  generate_qwen3_asr_bench_model.py LAYOUT OUTPUT [WORDS]
      writes the text model OUTPUT and its audio encoder "mmproj-" + OUTPUT's
      name beside it (each via NAME.part)
  generate_qwen3_asr_bench_model.py --size LAYOUT
      prints the two file sizes the layout makes: TEXT ENCODER

Layouts (the sizes are the published ones, byte for byte):
  0.6b  text 28 layers, width 1024, 16 heads of 128, 8 key-value heads,
        feed-forward 3072, vocabulary 151936, untied output: 804,749,248 bytes;
        encoder 18 layers, width 896, 14 heads, feed-forward 3584, three
        480-channel convolutions, output 1024: 214,392,480 bytes
  1.7b  text width 2048, feed-forward 6144 (else as 0.6b): 2,165,034,944
        bytes; encoder 24 layers, width 1024, 16 heads, feed-forward 4096,
        output 2048: 355,709,344 bytes

Every tensor, key and type is the one tests/test_models/generate_qwen3_asr_model.py
documents (shared code): 2-D tensors Q8_0 but the convolution kernels and the
encoder's conv_out (F16) and its position table (F32). The vocabulary has the
real shape (151,936 entries: 256 byte tokens, 151,387 merged tokens, the added
tokens at their published ids, padding) but synthetic merged tokens, whose
lengths are set so that the metadata ends where the published files' tensor
data begins (5,947,328 bytes into either text model). The encoders' metadata
lands there as it stands (general.name "Qwen3-ASR-0.6B (random weights)").

Random weights would decode random tokens up to the token limit, which is
neither what speech does nor the same from run to run of another program;
so the text model carries a planted reply (as the tests' scripted pair does):
the prompt's last token "\\n" and each reply token get a one-hot token
embedding of norm 100 that dominates the residual stream through the 28
random layers, and the output row of each token's successor reads that axis.
Whatever the audio, greedy decoding gives
  language English<asr_text>waaa waab waac ... <|im_end|>
(WORDS words, default 96, about what 30 s of speech gives; at most 1000), and,
after a prompt ending in "<asr_text>" (a forced language), the same words.
The encoder runs on random weights. Generation writes random Q8_0 blocks in
pieces of about 16 MB: no tensor is ever held whole.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "test_models"))
import generate_qwen3_asr_model as q3  # noqa: E402

TEXT_DATA_OFFSET = 5947328   # published size - tensor data, the same for both text models
N_MERGED = 151387            # Qwen2's merges: every token between the bytes and the added tokens
DEFAULT_WORDS = 96
MAX_WORDS = 1000             # the chain needs an axis of the text width per token
WEIGHT_STD = 0.02
PIECE_BYTES = 16 << 20
SEED = {"0.6b": 3101, "1.7b": 3102}


def reply_word(k):
    """w + three letters (digits would be pre-tokens of their own)."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    return "w" + "".join(letters[(k // 26 ** i) % 26] for i in (2, 1, 0))


def reply_pieces(words):
    return ["language", " English", "<asr_text>"] + \
        [("" if k == 0 else " ") + reply_word(k) for k in range(words)]


def vocabulary(words):
    """The synthetic 151,936-token vocabulary: the prompt's and the reply's
    words with the merges that build them, then filler tokens (a unique
    four-letter code, lengthened) to N_MERGED merged tokens. Returns the
    Vocabulary and a function making its tokens and types with the filler
    lengthened by a given number of bytes in all."""
    base = q3.Vocabulary()
    for word in q3.PROMPT_WORDS + reply_pieces(words):
        if word not in dict(q3.SPECIAL_TOKENS).values():
            base.add_word(word)
    n_fill = N_MERGED - (len(base.tokens) - 256)
    letters = "abcdefghijklmnopqrstuvwxyz"
    codes = []
    i = 0
    while len(codes) < n_fill:
        code = "Ġ" + "".join(letters[(i // 26 ** k) % 26] for k in range(4))
        if code not in base.index:
            codes.append(code)
        i += 1

    def build(extra):
        vocab = q3.Vocabulary()
        vocab.tokens = list(base.tokens)
        vocab.merges = list(base.merges)
        vocab.ranks = dict(base.ranks)
        vocab.index = dict(base.index)
        each, rest = divmod(extra, n_fill)
        for k, code in enumerate(codes):
            token = code + "x" * (each + (1 if k < rest else 0))
            vocab.add_merged(token[:-1], token[-1])
        tokens, types = vocab.finish(n_vocab=151936, first_special=q3.FIRST_SPECIAL)
        return vocab, tokens, types

    return build


def text_writer_for(layout, path, build, extra, name):
    vocab, tokens, types = build(extra)
    w = q3.text_writer(path, layout, tokens, types, vocab.merges, vocab.specials, name)
    q3.declare(w, q3.text_plan(layout))
    return vocab, w


def random_q8_0(rng, n_blocks, std):
    blocks = np.empty((n_blocks, 34), dtype=np.uint8)
    blocks[:, :2] = np.full(n_blocks, std / 73.3, dtype="<f2").view(np.uint8).reshape(-1, 2)
    blocks[:, 2:] = rng.integers(-127, 128, size=(n_blocks, 32), dtype=np.int8).view(np.uint8)
    return blocks


def tensor_data(rng, layout, planted_rows):
    """data_of(name, shape, type) for write_file: random Q8_0 blocks (rows of
    planted_rows[name] replaced), ones for norm weights, zeros for biases,
    the sinusoid table, random F16 kernels."""

    def data_of(name, shape, qtype):
        if qtype == q3.Q8_0:
            rows, cols = shape
            row_blocks = cols // 32
            step = max(1, PIECE_BYTES // (row_blocks * 34))
            plants = planted_rows.get(name, {})
            for start in range(0, rows, step):
                n = min(step, rows - start)
                blocks = random_q8_0(rng, n * row_blocks, WEIGHT_STD).reshape(n, row_blocks * 34)
                for row, values in plants.items():
                    if start <= row < start + n:
                        blocks[row - start] = np.frombuffer(q3.encode(values[None, :], q3.Q8_0), np.uint8)
                yield blocks.tobytes()
        elif name == "a.position_embd.weight":
            yield q3.encode(q3.sinusoids(layout.a_embd), q3.F32)
        elif qtype == q3.F16:
            fan_in = int(np.prod(shape[1:]))
            yield (rng.standard_normal(shape) / np.sqrt(fan_in)).astype("<f2").tobytes()
        elif name.endswith(".weight"):   # norms
            yield np.ones(shape, "<f4").tobytes()
        else:
            yield np.zeros(shape, "<f4").tobytes()

    return data_of


def planted(vocab, layout, words):
    """Rows of token_embd and output carrying the reply chain."""
    chain = q3.Planted(vocab, reply_pieces(words), None)
    emb, out = {}, {}
    for axis, tid in enumerate(chain.chain):
        one_hot = np.zeros(layout.n_embd, np.float32)
        one_hot[axis] = 100.0
        emb[tid] = one_hot
        out[chain.successor[tid]] = out.get(chain.successor[tid], 0) + one_hot * 0.04
    return {"token_embd.weight": emb, "output.weight": out}


def encoder_name(layout):
    return "Qwen3-ASR-%s (random weights)" % layout.name


def sizes(key):
    layout = q3.LAYOUTS[key]
    text = TEXT_DATA_OFFSET + sum(q3.ggml_pad(q3.n_bytes(s, t)) for _, s, t in q3.text_plan(layout))
    w = q3.encoder_writer(None, layout, encoder_name(layout))
    q3.declare(w, q3.encoder_plan(layout))
    return text, q3.file_size(w)


def write_pair(key, text_path, words=DEFAULT_WORDS):
    layout = q3.LAYOUTS[key]
    enc_path = os.path.join(os.path.dirname(os.path.abspath(text_path)), "mmproj-" + os.path.basename(text_path))
    rng = np.random.default_rng(SEED[key])
    build = vocabulary(words)
    name = encoder_name(layout)
    # The filler's length: the header grows by 2 bytes per byte of filler
    # (the token and its merge); land it in the last 32 bytes before the data.
    _, w = text_writer_for(layout, text_path, build, 0, name)
    extra = (TEXT_DATA_OFFSET - q3.header_size(w)) // 2
    if extra < 0:
        sys.exit("generate_qwen3_asr_bench_model.py: the vocabulary is too long for the layout")
    vocab, w = text_writer_for(layout, text_path, build, extra, name)
    assert q3.ggml_pad(q3.header_size(w)) == TEXT_DATA_OFFSET
    q3.write_file(w, text_path, q3.text_plan(layout), tensor_data(rng, layout, planted(vocab, layout, words)))
    w = q3.encoder_writer(enc_path, layout, name)
    q3.declare(w, q3.encoder_plan(layout))
    q3.write_file(w, enc_path, q3.encoder_plan(layout), tensor_data(rng, layout, {}))


def main(argv):
    p = argparse.ArgumentParser(usage="%(prog)s LAYOUT OUTPUT [WORDS] | --size LAYOUT",
                                description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--size", action="store_true")
    p.add_argument("layout", choices=sorted(q3.LAYOUTS))
    p.add_argument("output", nargs="?")
    p.add_argument("words", nargs="?", type=int, default=DEFAULT_WORDS)
    args = p.parse_args(argv[1:])
    if args.size:
        print("%d %d" % sizes(args.layout))
    elif args.output is None or not 1 <= args.words <= MAX_WORDS:
        p.error("give OUTPUT, and WORDS from 1 to %d" % MAX_WORDS)
    else:
        os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
        write_pair(args.layout, args.output, args.words)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
