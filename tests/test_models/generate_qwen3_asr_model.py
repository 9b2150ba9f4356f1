#!/usr/bin/python3
"""Writes Qwen3-ASR model pairs in the layout of llama.cpp's converter
(convert_hf_to_gguf.py, classes Qwen3ASRTextModel and Qwen3ASRMmprojModel in
conversion/qwen3vl.py) for the speech library's tests: tiny random weights,
small enough to generate at build time and to run in a moment.

Usage:
  generate_qwen3_asr_model.py OUTPUT_DIR
      every pair below, into OUTPUT_DIR/qwen3_asr/<pair>/
  generate_qwen3_asr_model.py --pair NAME DIR [--reply JSON] [--loop INDEX] [--seed N]
      one pair into DIR; NAME is random, random_bytes or scripted (then
      --reply and --loop choose the scripted reply, see below)

The gguf-py package of the pinned llama.cpp tree is imported from
third_party/llama.cpp/gguf-py, or from the folder KV_GGUF_PY names.

Each pair folder holds the two files under the published 0.6B pair's names,
the text model "Qwen3-ASR-0.6B-Q8_0.gguf" and its audio encoder
"mmproj-Qwen3-ASR-0.6B-Q8_0.gguf" (sizes are of course not the published
ones: about 0.4 MB and 1.3 MB), and "pair.json": kind (random,
random_bytes, scripted or broken, with "broken" saying how), the dimensions (n_vocab, n_embd,
encoder_n_embd, encoder_output_n_embd, n_ctx_train, and the text model's n_head,
n_head_kv, head_dim), "special_tokens" (id
of every added token by text), "newline_token" and, for a scripted pair,
"reply" (its tokens as {"id", "piece"}), "reply_text", "end_token" (null
when it loops), "loops_to" (index into reply, or null) and
"reply_after_asr_text" (the tokens after a prompt ending in <asr_text>);
for random_bytes, "output_tokens" (the tokens it may choose, as {"id",
"byte"}).
Token ids of the pairs made here (the same in every pair): "\\n" 198,
"language" 297, " English" 304, " Chinese" 311, "hello" 315, " hello" 316,
" world" 321, <|endoftext|> 322, <|im_start|> 323, <|im_end|> 324,
<|audio_start|> 348, <|audio_end|> 349, <|audio_pad|> 355, <asr_text> 383;
384 tokens in all. Each word above is one token for llama.cpp's tokenizer
too (the merges build it), so "language Chinese<asr_text>" in a prompt is
the three tokens 297 311 383.

Pairs (OUTPUT_DIR/qwen3_asr/...):
  random/            every weight random (seed 20260101), the matrices F32
                     (file type 0, the converter's --outtype f32; see
                     write_tiny_pair for why). The reply depends on the audio
                     from its first tokens and never ends by itself: only
                     tokens of ASCII letters and spaces are ever chosen (never
                     <|im_end|> nor another added token), so it runs to the
                     caller's token limit. Greedy decoding gives the same text
                     on every run; with flash attention on or off the texts of
                     a 6 s clip agree for about 140 tokens or more.
  random_bytes/      the random pair's weights (seed 20260104) but for its
                     output rows: only the byte tokens of UTF-8 lead bytes
                     (C2..F4) are ever chosen. Every reply is raw bytes
                     that are not UTF-8 whatever the audio and wherever the
                     run ends: each lead byte is followed by another lead or
                     by the reply's end, so each is a cut character (U+FFFD
                     once repaired, the last one dropped).
  scripted/          a reply fixed whatever the audio:
                       language English<asr_text>hello world<|im_end|>
                     and when the prompt ends with "<asr_text>" (a forced
                     language, "...assistant\\nlanguage Chinese<asr_text>"):
                       hello world<|im_end|>
  scripted_repeat/   language English<asr_text>hello world hello world ...,
                     " world" and " hello" alternating forever, never
                     <|im_end|>
  scripted_bytes/    language English<asr_text>hello, then the byte tokens
                     E4 B8 96 (世) FF, " world", the byte tokens F0 9F, <|im_end|>:
                     a reply that is not UTF-8 and ends inside a character
  scripted_markers/  language English<asr_text><|im_start|>hello<|audio_start|> world<|audio_end|><|im_end|>
                     (control tokens inside the text: printed only when a
                     caller renders special tokens)
  scripted_wide_heads/ the scripted reply from a text model whose heads are
                     wider than its width over its heads, as in both
                     published sizes (16 heads of 128 for a width of 1024):
                     4 heads of 64 (2 key-value heads) for a width of 128,
                     so the queries are 256 wide
  truncated/         the scripted pair with its encoder 320 bytes short (inside
                     the last tensor's data). llama.cpp's encoder loader does
                     not check its reads: this pair loads and gives the
                     scripted reply (only a size or digest check finds it).
  mismatched/        the scripted text model with an encoder made for a text
                     width of 256 (this text model's is 128): mtmd_init
                     refuses it ("mismatch between text model ... and mmproj").
  malformed/NAME/    the scripted pair with one fault of the table MALFORMED
                     (a key of another type, a count out of bounds, a tensor
                     of another shape or type, ...), and fault.txt: the file
                     the library must refuse (text or encoder), the key or
                     tensor its refusal names, and what the fault would do to
                     llama.cpp or mtmd (one line each).
  swapped/           the scripted text model, and a copy of it where the
                     encoder should be: mtmd_init fails ("Failed to load CLIP
                     model"). (The other way round, llama_model_load refuses
                     an encoder: "CLIP cannot be used as main model".)

How a scripted reply is planted (the audio cannot change it): each token of
the reply chain, and the prompt's last token "\\n" (after "assistant") that
starts it, gets a token embedding along its own axis of the width (one-hot,
norm 100), far above what the layers add to the residual stream (their
weights are random but small: the layers run as in any model). The untied
output matrix's row for the token that follows x in the chain points along
x's axis, so the arg-max after x is its successor with a margin of about
45 logits over every other token (greedy or sampled alike). The chain then
ends with <|im_end|> (the end of generation), or, with --loop, goes back to
one of its own tokens. --reply takes a JSON list of pieces, each becoming one
token (special tokens by name; "<0xE4>" is the byte token of that byte; other
text is added to the vocabulary with BPE
merges that build it, whole, from bytes: give words, with or without a leading
space, as llama.cpp's pre-tokenizer cuts them); pieces must be distinct and
may not be "\\n".

Layout (tiny dimensions: text width 128, feed-forward 256, 2 layers, 2 heads
of 64, 1 key-value head, IMROPE sections 12/10/10/0; encoder width 128,
feed-forward 256, 2 layers, 2 heads, 32 convolution channels. The real ones
are in LAYOUTS below, for the benchmark's generator):
  text model (general.architecture "qwen3vl", general.type "model", file type
  7 = Q8_0, 0 in the random pair): keys qwen3vl.block_count, .context_length 65536,
  .embedding_length, .feed_forward_length, .attention.head_count,
  .attention.head_count_kv, .attention.key_length, .attention.value_length,
  .rope.freq_base 1e6, .rope.dimension_sections (4 int32: IMROPE sections),
  .attention.layer_norm_rms_epsilon 1e-6, .n_deepstack_layers 0;
  tokenizer.ggml.model "gpt2", .pre "qwen2", .tokens, .token_type (normal 1,
  control 3 for <|...|> tokens, user-defined 4 for <asr_text>, unused 5 for
  padding), .merges, .bos_token_id = .eos_token_id = <|im_end|>,
  .padding_token_id <|endoftext|>, .add_bos_token false, and
  tokenizer.chat_template (the converter's ChatML template).
  Tensors: token_embd.weight [n_embd, n_vocab], output.weight (untied, as in
  the published files), output_norm.weight, and per layer blk.N.attn_norm,
  attn_q, attn_k, attn_v, attn_output, attn_q_norm, attn_k_norm, ffn_norm,
  ffn_gate, ffn_up, ffn_down (.weight). 2-D tensors Q8_0, the rest F32.
  audio encoder (general.architecture "clip", general.type "mmproj"): keys
  clip.has_audio_encoder, clip.audio.projector_type "qwen3a",
  clip.audio.num_mel_bins 128, clip.audio.embedding_length,
  .feed_forward_length, .block_count, .attention.head_count,
  .attention.layer_norm_epsilon 1e-5, .projection_dim (the text width).
  Tensors: a.position_embd.weight (1500 sinusoid rows, F32); a.conv2d.1-3
  (.weight F16 3x3 kernels, .bias F32 [1, 1, C]); a.conv_out.weight (F16, no
  bias; 16 * C inputs: 128 mel bins after three stride-2 convolutions); per
  layer a.blk.N.attn_q/attn_k/attn_v/attn_out, ffn_up/ffn_down (.weight Q8_0,
  .bias F32), ln1/ln2 (.weight, .bias F32); a.post_ln; mm.a.mlp.1 and
  mm.a.mlp.2 (.weight Q8_0, .bias F32), the last one's rows being the text
  width.
"""
import argparse
import json
import os
import shutil
import sys
from pathlib import Path

import numpy as np

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("KV_GGUF_PY") or
                os.path.join(_HERE, "..", "..", "third_party", "llama.cpp", "gguf-py"))
import gguf  # noqa: E402
from gguf.vocab import bytes_to_unicode  # noqa: E402

BYTE_CHARS = bytes_to_unicode()           # byte -> its character in byte-level BPE

Q8_0 = gguf.GGMLQuantizationType.Q8_0
F16 = gguf.GGMLQuantizationType.F16
F32 = gguf.GGMLQuantizationType.F32
TEXT_FILE = "Qwen3-ASR-0.6B-Q8_0.gguf"
ENCODER_FILE = "mmproj-" + TEXT_FILE

# convert_hf_to_gguf.py's chat template for Qwen3-ASR (Qwen3ASRTextModel.set_vocab).
CHAT_TEMPLATE = ("{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
                 "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}"
                 "{{ '<|im_start|>assistant\\n' }}{% endif %}")

# Added tokens of the Qwen3-ASR tokenizer: Qwen3's, then the audio ones, at
# their published ids (the other ids up to the vocabulary size are padding).
SPECIAL_TOKENS = [
    (151643, "<|endoftext|>"), (151644, "<|im_start|>"), (151645, "<|im_end|>"),
    (151646, "<|object_ref_start|>"), (151647, "<|object_ref_end|>"), (151648, "<|box_start|>"),
    (151649, "<|box_end|>"), (151650, "<|quad_start|>"), (151651, "<|quad_end|>"),
    (151652, "<|vision_start|>"), (151653, "<|vision_end|>"), (151654, "<|vision_pad|>"),
    (151655, "<|image_pad|>"), (151656, "<|video_pad|>"), (151657, "<tool_call>"),
    (151658, "</tool_call>"), (151659, "<|fim_prefix|>"), (151660, "<|fim_middle|>"),
    (151661, "<|fim_suffix|>"), (151662, "<|fim_pad|>"), (151663, "<|repo_name|>"),
    (151664, "<|file_sep|>"), (151665, "<tool_response>"), (151666, "</tool_response>"),
    (151667, "<think>"), (151668, "</think>"), (151669, "<|audio_start|>"), (151670, "<|audio_end|>"),
    (151676, "<|audio_pad|>"), (151704, "<asr_text>"),
]
# Tokens the converter writes as user-defined rather than control: added
# tokens not flagged special that do not look special (<|...|>).
USER_DEFINED = {"<asr_text>", "<think>", "</think>", "<tool_call>", "</tool_call>",
                "<tool_response>", "</tool_response>"}
FIRST_SPECIAL = 151643
CHAIN_START = "\n"        # the prompt's last token: "<|im_start|>assistant\n"
END_TOKEN = "<|im_end|>"
PROMPT_WORDS = ["system", "user", "assistant", "Transcribe", " audio", " to", " text", "language",
                " English", " Chinese", "hello", " hello", " world"]

REPLIES = {
    "scripted": (["language", " English", "<asr_text>", "hello", " world"], None),
    "scripted_repeat": (["language", " English", "<asr_text>", "hello", " world", " hello"], 4),
    "scripted_markers": (["language", " English", "<asr_text>", "<|im_start|>", "hello",
                          "<|audio_start|>", " world", "<|audio_end|>"], None),
    # Byte tokens: "hello", then 世 from its three bytes, a byte that is no
    # UTF-8 anywhere, " world" and the first two bytes of a four-byte character
    # that never comes.
    "scripted_bytes": (["language", " English", "<asr_text>", "hello", "<0xE4>", "<0xB8>",
                        "<0x96>", "<0xFF>", " world", "<0xF0>", "<0x9F>"], None),
}


class Layout:
    """The dimensions of one pair. Text: vocabulary, width, feed-forward width,
    layers, heads, key-value heads, head width, IMROPE sections. Audio
    encoder: width, feed-forward width, layers, heads, convolution channels;
    proj is the encoder's output width (the text width but in a mismatched
    pair); matrix the type of the 2-D weights but the convolutions'."""

    def __init__(self, n_vocab, n_embd, n_ff, n_layer, n_head, n_head_kv, head_dim, sections,
                 a_embd, a_ff, a_layer, a_head, a_conv, proj=None, name="", matrix=Q8_0):
        self.n_vocab, self.n_embd, self.n_ff, self.n_layer = n_vocab, n_embd, n_ff, n_layer
        self.n_head, self.n_head_kv, self.head_dim, self.sections = n_head, n_head_kv, head_dim, sections
        self.a_embd, self.a_ff, self.a_layer, self.a_head, self.a_conv = a_embd, a_ff, a_layer, a_head, a_conv
        self.proj = proj or n_embd
        self.name = name
        self.matrix = matrix   # the type of the 2-D weights (Q8_0, or F32)


N_MEL = 128
N_POSITIONS = 1500        # the converter's sinusoid table (Qwen25AudioModel.generate_extra_tensors)
N_CTX_TRAIN = 65536
ROPE_BASE = 1000000.0
RMS_EPS = 1e-6
AUDIO_LN_EPS = 1e-5

# Real dimensions, from the published file sizes and the model configuration
# (text: Qwen3 with 28 layers, 16 heads of 128, 8 key-value heads, untied
# output; encoder: Whisper-like blocks behind three 480-channel convolutions).
LAYOUTS = {
    "0.6b": Layout(151936, 1024, 3072, 28, 16, 8, 128, [24, 20, 20, 0],
                   896, 3584, 18, 14, 480, name="0.6B"),
    "1.7b": Layout(151936, 2048, 6144, 28, 16, 8, 128, [24, 20, 20, 0],
                   1024, 4096, 24, 16, 480, name="1.7B"),
}
TINY = dict(n_embd=128, n_ff=256, n_layer=2, n_head=2, n_head_kv=1, head_dim=64,
            sections=[12, 10, 10, 0], a_embd=128, a_ff=256, a_layer=2, a_head=2, a_conv=32)
# Heads wider than the text width over the heads (64, not 32), as in the published layouts.
WIDE_HEADS = dict(n_head=4, n_head_kv=2)
MISMATCHED_WIDTH = 256
TRUNCATED_BYTES = 320


# ---------------------------------------------------------------- vocabulary

class Vocabulary:
    """A byte-level BPE vocabulary as the converter writes Qwen's: the 256
    byte tokens first (GPT-2's order), merged tokens, then the added tokens at
    their ids (padding "[PADn]" between)."""

    def __init__(self):
        self.tokens = list(BYTE_CHARS.values())
        self.merges = []
        self.ranks = {}
        self.index = {t: i for i, t in enumerate(self.tokens)}
        self.specials = {}

    @staticmethod
    def encode_text(text):
        return "".join(BYTE_CHARS[b] for b in text.encode("utf-8"))

    def bpe(self, text):
        """The tokens llama.cpp's BPE makes of text (one pre-token): the
        lowest-ranked merge first, the leftmost of equals."""
        parts = list(self.encode_text(text))
        while True:
            best = None
            for i in range(len(parts) - 1):
                rank = self.ranks.get((parts[i], parts[i + 1]))
                if rank is not None and (best is None or rank < best[0]):
                    best = (rank, i)
            if best is None:
                return parts
            i = best[1]
            parts[i:i + 2] = [parts[i] + parts[i + 1]]

    def add_word(self, text):
        """Adds a token for text (a word, one pre-token), with the merges
        that build it from what the vocabulary already makes of it, so that
        the tokenizer turns the word into that one token."""
        parts = self.bpe(text)
        while len(parts) > 1:
            self.add_merged(parts[0], parts[1])
            parts[:2] = [parts[0] + parts[1]]
        if self.bpe(text) != parts:
            raise ValueError("%r does not tokenize into one token" % text)
        return parts[0]

    def add_merged(self, left, right):
        token = left + right
        self.ranks.setdefault((left, right), len(self.merges))
        self.merges.append(left + " " + right)
        if token not in self.index:
            self.index[token] = len(self.tokens)
            self.tokens.append(token)

    def finish(self, n_vocab=None, first_special=None):
        """Places the added tokens after the merged ones (at first_special:
        the published ids, shifted for a small vocabulary) and pads to n_vocab.
        Returns (tokens, token types)."""
        shift = (first_special if first_special is not None else len(self.tokens)) - FIRST_SPECIAL
        assert shift >= len(self.tokens) - FIRST_SPECIAL
        last = max(i for i, _ in SPECIAL_TOKENS) + shift
        n_vocab = n_vocab or last + 1
        types = [gguf.TokenType.NORMAL] * len(self.tokens)
        tokens = list(self.tokens)
        while len(tokens) < n_vocab:
            tokens.append("[PAD%d]" % len(tokens))
            types.append(gguf.TokenType.UNUSED)
        for tid, text in SPECIAL_TOKENS:
            tokens[tid + shift] = text
            types[tid + shift] = gguf.TokenType.USER_DEFINED if text in USER_DEFINED else gguf.TokenType.CONTROL
            self.index[text] = tid + shift
            self.specials[text] = tid + shift
        self.final = tokens
        return tokens, [int(t) for t in types]

    def token_id(self, piece):
        if piece in self.specials:
            return self.specials[piece]
        if is_byte_piece(piece):
            return self.index[BYTE_CHARS[int(piece[3:5], 16)]]
        return self.index[self.encode_text(piece)]


def is_byte_piece(piece):
    """"<0xE4>": the byte token of one byte (the 256 come first in the vocabulary)."""
    return len(piece) == 6 and piece.startswith("<0x") and piece.endswith(">")


def piece_bytes(piece):
    return bytes([int(piece[3:5], 16)]) if is_byte_piece(piece) else piece.encode("utf-8")


def tiny_vocabulary(extra_pieces=()):
    vocab = Vocabulary()
    words = PROMPT_WORDS + [p for p in extra_pieces
                            if p not in dict(SPECIAL_TOKENS).values() and not is_byte_piece(p)]
    for word in words:
        vocab.add_word(word)
    for word in words:   # a later word's merges must not split an earlier one
        if len(vocab.bpe(word)) != 1:
            raise ValueError("%r does not tokenize into one token" % word)
    tokens, types = vocab.finish()
    return vocab, tokens, types


# ---------------------------------------------------------------- metadata

def new_writer(path, arch, file_type, layout, name, keys):
    """A writer with the general.* keys the converter writes for either file,
    then keys: (writer method name, value) in the converter's order."""
    w = gguf.GGUFWriter(path, arch)
    w.add_type(file_type)
    w.add_name(name)
    w.add_basename("Qwen3-ASR")
    w.add_size_label(layout.name or "0.6B")
    w.add_license("apache-2.0")
    w.add_file_type(gguf.LlamaFileType.MOSTLY_Q8_0 if layout.matrix == Q8_0 else gguf.LlamaFileType.ALL_F32)
    for method, value in keys:
        getattr(w, method)(value)
    w.add_quantization_version(gguf.GGML_QUANT_VERSION)
    return w


def text_writer(path, layout, vocab_tokens, vocab_types, merges, special_ids, name):
    return new_writer(path, "qwen3vl", gguf.GGUFType.MODEL, layout, name, [
        ("add_block_count", layout.n_layer), ("add_context_length", N_CTX_TRAIN),
        ("add_embedding_length", layout.n_embd), ("add_feed_forward_length", layout.n_ff),
        ("add_head_count", layout.n_head), ("add_head_count_kv", layout.n_head_kv),
        ("add_rope_dimension_sections", layout.sections), ("add_rope_freq_base", ROPE_BASE),
        ("add_layer_norm_rms_eps", RMS_EPS), ("add_key_length", layout.head_dim),
        ("add_value_length", layout.head_dim), ("add_num_deepstack_layers", 0),
        ("add_tokenizer_model", "gpt2"), ("add_tokenizer_pre", "qwen2"),
        ("add_token_list", vocab_tokens), ("add_token_types", vocab_types), ("add_token_merges", merges),
        ("add_eos_token_id", special_ids[END_TOKEN]), ("add_pad_token_id", special_ids["<|endoftext|>"]),
        ("add_bos_token_id", special_ids[END_TOKEN]), ("add_add_bos_token", False),
        ("add_chat_template", CHAT_TEMPLATE),
    ])


def encoder_writer(path, layout, name):
    return new_writer(path, "clip", gguf.GGUFType.MMPROJ, layout, name, [
        ("add_clip_has_audio_encoder", True), ("add_audio_projection_dim", layout.proj),
        ("add_audio_embedding_length", layout.a_embd), ("add_audio_feed_forward_length", layout.a_ff),
        ("add_audio_block_count", layout.a_layer), ("add_audio_head_count", layout.a_head),
        ("add_audio_num_mel_bins", N_MEL), ("add_audio_attention_layernorm_eps", AUDIO_LN_EPS),
        ("add_clip_audio_projector_type", gguf.VisionProjectorType.QWEN3A),
    ])


# ---------------------------------------------------------------- tensor plans

def text_plan(layout):
    """(name, shape in PyTorch order, type) of every text tensor."""
    e, hd, m = layout.n_embd, layout.head_dim, layout.matrix
    plan = [("token_embd.weight", (layout.n_vocab, e), m)]
    for i in range(layout.n_layer):
        p = "blk.%d." % i
        plan += [
            (p + "attn_norm.weight", (e,), F32),
            (p + "attn_q.weight", (layout.n_head * hd, e), m),
            (p + "attn_k.weight", (layout.n_head_kv * hd, e), m),
            (p + "attn_v.weight", (layout.n_head_kv * hd, e), m),
            (p + "attn_output.weight", (e, layout.n_head * hd), m),
            (p + "attn_q_norm.weight", (hd,), F32),
            (p + "attn_k_norm.weight", (hd,), F32),
            (p + "ffn_norm.weight", (e,), F32),
            (p + "ffn_gate.weight", (layout.n_ff, e), m),
            (p + "ffn_up.weight", (layout.n_ff, e), m),
            (p + "ffn_down.weight", (e, layout.n_ff), m),
        ]
    plan += [("output_norm.weight", (e,), F32), ("output.weight", (layout.n_vocab, e), m)]
    return plan


def encoder_plan(layout):
    """(name, shape in PyTorch order, type) of every encoder tensor."""
    d, c, m = layout.a_embd, layout.a_conv, layout.matrix
    plan = [("a.position_embd.weight", (N_POSITIONS, d), F32)]
    for k, c_in in ((1, 1), (2, c), (3, c)):
        plan += [("a.conv2d.%d.weight" % k, (c, c_in, 3, 3), F16),
                 ("a.conv2d.%d.bias" % k, (c, 1, 1), F32)]
    plan.append(("a.conv_out.weight", (d, (N_MEL // 8) * c), F16))
    for i in range(layout.a_layer):
        p = "a.blk.%d." % i
        for t in ("attn_q", "attn_k", "attn_v", "attn_out"):
            plan += [(p + t + ".weight", (d, d), m), (p + t + ".bias", (d,), F32)]
        plan += [(p + "ln1.weight", (d,), F32), (p + "ln1.bias", (d,), F32),
                 (p + "ffn_up.weight", (layout.a_ff, d), m), (p + "ffn_up.bias", (layout.a_ff,), F32),
                 (p + "ffn_down.weight", (d, layout.a_ff), m), (p + "ffn_down.bias", (d,), F32),
                 (p + "ln2.weight", (d,), F32), (p + "ln2.bias", (d,), F32)]
    plan += [("a.post_ln.weight", (d,), F32), ("a.post_ln.bias", (d,), F32),
             ("mm.a.mlp.1.weight", (d, d), m), ("mm.a.mlp.1.bias", (d,), F32),
             ("mm.a.mlp.2.weight", (layout.proj, d), m), ("mm.a.mlp.2.bias", (layout.proj,), F32)]
    return plan


def byte_shape(shape, qtype):
    block, size = gguf.GGML_QUANT_SIZES[qtype]
    assert shape[-1] % block == 0, shape
    return tuple(shape[:-1]) + (shape[-1] // block * size,)


def n_bytes(shape, qtype):
    return int(np.prod(byte_shape(shape, qtype)))


def sinusoids(channels):
    """The converter's SinusoidsPositionEmbedding table."""
    increment = np.log(10000) / (channels // 2 - 1)
    inv = np.exp(-increment * np.arange(channels // 2, dtype=np.float32))
    t = np.arange(N_POSITIONS, dtype=np.float32)[:, None] * inv[None, :]
    return np.concatenate([np.sin(t), np.cos(t)], axis=1).astype(np.float32)


def encode(values, qtype):
    """Bytes of a float array in the given type (ggml's reference Q8_0)."""
    return gguf.quants.quantize(np.ascontiguousarray(values, dtype=np.float32), qtype).tobytes()


# ---------------------------------------------------------------- writing

def ggml_pad(n, align=gguf.GGUF_DEFAULT_ALIGNMENT):
    return (n + align - 1) // align * align


def header_size(w):
    """Bytes before the tensor data: header, key-values, tensor infos."""
    size = 4 + 4 + 8 + 8
    for key, val in w.kv_data[0].items():
        size += len(w._pack_val(key, gguf.GGUFValueType.STRING, add_vtype=False))
        size += len(w._pack_val(val.value, val.type, add_vtype=True, sub_type=val.sub_type))
    for name, ti in w.tensors[0].items():
        size += 8 + len(name.encode()) + 4 + 8 * len(ti.shape) + 4 + 8
    return size


def file_size(w):
    data = sum(ggml_pad(ti.nbytes) for ti in w.tensors[0].values())
    return ggml_pad(header_size(w)) + data


def declare(w, plan):
    for name, shape, qtype in plan:
        w.add_tensor_info(name, byte_shape(shape, qtype), np.dtype(np.uint8), n_bytes(shape, qtype),
                          raw_dtype=qtype)


def write_file(w, path, plan, data_of):
    """Writes the declared file through path.part. data_of(name, shape, type)
    yields the tensor's bytes in pieces (so a large tensor is never held
    whole)."""
    expected = file_size(w)
    part = path + ".part"
    w.write_header_to_file(path=Path(part))
    w.write_kv_data_to_file()
    w.write_ti_data_to_file()
    fout = w.fout[0]
    w.write_padding(fout, fout.tell())
    for name, shape, qtype in plan:
        written = 0
        for piece in data_of(name, shape, qtype):
            fout.write(piece)
            written += len(piece)
        if written != n_bytes(shape, qtype):
            sys.exit("generate_qwen3_asr_model.py: %s: %d bytes, expected %d" %
                     (name, written, n_bytes(shape, qtype)))
        w.write_padding(fout, written)
    w.close()
    if os.path.getsize(part) != expected:
        os.remove(part)
        sys.exit("generate_qwen3_asr_model.py: %s has %d bytes, expected %d" %
                 (path, os.path.getsize(part), expected))
    os.replace(part, path)


# ---------------------------------------------------------------- tiny weights

class Planted:
    """A scripted reply: the chain of token ids from the prompt's last token,
    ending at the end token or looping back."""

    def __init__(self, vocab, pieces, loop):
        if CHAIN_START in pieces or len(set(pieces)) != len(pieces):
            raise ValueError("reply pieces must be distinct and not %r" % CHAIN_START)
        if loop is not None and not 0 <= loop < len(pieces):
            raise ValueError("--loop must index the reply")
        self.pieces = pieces
        self.loop = loop
        self.chain = [vocab.token_id(CHAIN_START)] + [vocab.token_id(p) for p in pieces]
        following = self.chain[1:] + [self.chain[1 + loop] if loop is not None else vocab.specials[END_TOKEN]]
        self.successor = dict(zip(self.chain, following))


def tiny_tensors(layout, rng, planted, words):
    """Float values of every tensor of a tiny pair. planted: a Planted reply,
    or None for a random pair, whose output rows are kept only for the tokens
    `words` marks (the others never win the arg-max)."""
    # A scripted pair's layers stay far below its embeddings. The random
    # pair's query and key norms sharpen its attention, so the audio changes
    # the reply from its first tokens (with plain norms the attention averages
    # the audio away and the reply starts the same for any clip).
    scale = 0.02 if planted else 0.1
    qk = 1.0 if planted else 3.0
    t = {}
    for name, shape, _ in text_plan(layout):
        if name.endswith(("q_norm.weight", "k_norm.weight")):
            t[name] = np.full(shape, qk, np.float32)
        elif name.endswith("norm.weight"):
            t[name] = np.ones(shape, np.float32)
        else:
            t[name] = (rng.standard_normal(shape) * scale).astype(np.float32)
    emb = rng.standard_normal((layout.n_vocab, layout.n_embd)).astype(np.float32)
    out = (rng.standard_normal((layout.n_vocab, layout.n_embd)) * (0.02 if planted else 1.0)).astype(np.float32)
    if planted:
        assert len(planted.chain) <= layout.n_embd
        for axis, tid in enumerate(planted.chain):
            emb[tid] = 0.0
            emb[tid, axis] = 100.0
            out[planted.successor[tid]] = 0.0
        for axis, tid in enumerate(planted.chain):   # a token may follow several
            out[planted.successor[tid], axis] = 4.0
    else:
        out[~words] = 0.0
    t["token_embd.weight"] = emb
    t["output.weight"] = out
    for name, shape, _ in encoder_plan(layout):
        if name == "a.position_embd.weight":
            t[name] = sinusoids(layout.a_embd)
        elif name.endswith("ln.weight") or name.endswith(("ln1.weight", "ln2.weight")):
            t[name] = np.ones(shape, np.float32)
        elif name.endswith(".bias"):
            t[name] = (rng.standard_normal(shape) * 0.02).astype(np.float32)
        else:
            fan_in = int(np.prod(shape[1:]))
            t[name] = (rng.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32)
    return t


def lead_byte_tokens(tokens):
    """The byte tokens of the bytes that start a UTF-8 sequence of two to four."""
    keep = np.zeros(len(tokens), dtype=bool)
    for b in LEAD_BYTES:
        keep[tokens.index(BYTE_CHARS[b])] = True
    return keep


LEAD_BYTES = range(0xC2, 0xF5)


def word_tokens(tokens, types):
    """Normal tokens of ASCII letters and spaces with a letter in them."""
    dec = {c: b for b, c in BYTE_CHARS.items()}
    keep = np.zeros(len(tokens), dtype=bool)
    for i, (tok, typ) in enumerate(zip(tokens, types)):
        if typ == gguf.TokenType.NORMAL:
            text = bytes(dec[c] for c in tok).decode("latin-1")
            keep[i] = text.replace(" ", "").isalpha() and text.isascii()
    return keep


def write_tiny_pair(out_dir, kind, seed, pieces=None, loop=None, width=None, faults=None, dims=None):
    """Writes one tiny pair (kind "random", "random_bytes" or "scripted") into out_dir; width
    changes the text width (the mismatched encoder); dims other dimensions of TINY;
    faults (a Fault's changes by file, see MALFORMED) break one file. Returns pair.json's data."""
    os.makedirs(out_dir, exist_ok=True)
    faults = faults or {}
    vocab, tokens, types = tiny_vocabulary(pieces or [])
    dims = dict(TINY, **(dims or {}))
    if width:
        dims["n_embd"] = width
    # The random pair's matrices are F32 (the converter's --outtype f32):
    # with Q8_0 ones, the activations quantized for Q8_0 products turn the
    # smallest difference of arithmetic (flash attention or not, CPU or GPU)
    # into another text within a few tokens; in F32 they keep to the same.
    layout = Layout(len(tokens), matrix=Q8_0 if kind == "scripted" else F32, **dims)
    planted = Planted(vocab, pieces, loop) if kind == "scripted" else None
    rng = np.random.default_rng(seed)
    chosen = lead_byte_tokens(tokens) if kind == "random_bytes" else word_tokens(tokens, types)
    values = tiny_tensors(layout, rng, planted, chosen)
    name = "Qwen3-ASR test pair (%s)" % kind

    def data_of(name, shape, qtype):
        v = values.get(name)
        if v is not None and v.size == int(np.prod(shape)) and qtype in (F32, F16, Q8_0):
            yield encode(v.reshape(shape), qtype)
        elif qtype in (F32, F16, Q8_0):          # a tensor a fault reshaped or added
            yield encode(np.full(shape, 0.01, np.float32), qtype)
        else:                                    # or gave a type of no float
            yield bytes(n_bytes(shape, qtype))

    text_fault = faults.get("text", {})
    text_path = os.path.join(out_dir, TEXT_FILE)
    if "tokens" in text_fault:
        tokens = text_fault["tokens"](list(tokens))
    w = text_writer(text_path, layout, tokens, types, vocab.merges, vocab.specials, name)
    plan = faulty_plan(text_plan(layout), text_fault)
    set_keys(w, text_fault)
    declare(w, plan)
    write_file(w, text_path, plan, data_of)
    enc_fault = faults.get("encoder", {})
    enc_path = os.path.join(out_dir, ENCODER_FILE)
    w = encoder_writer(enc_path, layout, name)
    plan = faulty_plan(encoder_plan(layout), enc_fault)
    set_keys(w, enc_fault)
    declare(w, plan)
    write_file(w, enc_path, plan, data_of)

    info = {
        "text_model": TEXT_FILE, "encoder": ENCODER_FILE, "kind": kind, "seed": seed,
        "n_vocab": layout.n_vocab, "n_embd": layout.n_embd, "encoder_n_embd": layout.a_embd,
        "encoder_output_n_embd": layout.proj, "n_ctx_train": N_CTX_TRAIN,
        "n_head": layout.n_head, "n_head_kv": layout.n_head_kv, "head_dim": layout.head_dim,
        "special_tokens": {t: vocab.specials[t] for _, t in SPECIAL_TOKENS},
        "newline_token": vocab.token_id(CHAIN_START),
    }
    if kind == "random_bytes":
        info["output_tokens"] = [{"id": tokens.index(BYTE_CHARS[b]), "byte": b} for b in LEAD_BYTES]
    if planted:
        reply = [{"id": vocab.token_id(p), "piece": p} for p in pieces]
        info["reply"] = reply
        info["reply_text"] = b"".join(piece_bytes(p) for p in pieces).decode("utf-8", "replace")
        info["loops_to"] = loop
        info["end_token"] = None if loop is not None else vocab.specials[END_TOKEN]
        if "<asr_text>" in pieces:
            info["reply_after_asr_text"] = reply[pieces.index("<asr_text>") + 1:]
    with open(os.path.join(out_dir, "pair.json"), "w", encoding="utf-8") as f:
        json.dump(info, f, indent=1, ensure_ascii=False)
        f.write("\n")
    return info


def write_test_pairs(root):
    out = os.path.join(root, "qwen3_asr")
    if os.path.isdir(out):
        shutil.rmtree(out)
    write_tiny_pair(os.path.join(out, "random"), "random", 20260101)
    write_tiny_pair(os.path.join(out, "random_bytes"), "random_bytes", 20260104)
    for name, (pieces, loop) in REPLIES.items():
        write_tiny_pair(os.path.join(out, name), "scripted", 20260102, pieces, loop)
    write_tiny_pair(os.path.join(out, "scripted_wide_heads"), "scripted", 20260105,
                    *REPLIES["scripted"], dims=WIDE_HEADS)
    scripted = os.path.join(out, "scripted")
    with open(os.path.join(scripted, "pair.json"), encoding="utf-8") as f:
        scripted_info = json.load(f)

    def broken(name, encoder_from, what, cut=0):
        d = os.path.join(out, name)
        os.makedirs(d)
        shutil.copyfile(os.path.join(scripted, TEXT_FILE), os.path.join(d, TEXT_FILE))
        encoder = os.path.join(d, ENCODER_FILE)
        shutil.copyfile(encoder_from, encoder)
        if cut:
            with open(encoder, "r+b") as f:
                f.truncate(os.path.getsize(encoder) - cut)
        info = dict(scripted_info, kind="broken", broken=what)
        with open(os.path.join(d, "pair.json"), "w", encoding="utf-8") as f:
            json.dump(info, f, indent=1, ensure_ascii=False)
            f.write("\n")

    broken("truncated", os.path.join(scripted, ENCODER_FILE),
           "the scripted encoder %d bytes short (inside its last tensor)" % TRUNCATED_BYTES, TRUNCATED_BYTES)
    other = os.path.join(out, ".mismatched-pair")
    write_tiny_pair(other, "scripted", 20260103, REPLIES["scripted"][0], None, width=MISMATCHED_WIDTH)
    broken("mismatched", os.path.join(other, ENCODER_FILE),
           "an encoder whose output width is %d, not the text width" % MISMATCHED_WIDTH)
    shutil.rmtree(other)
    broken("swapped", os.path.join(scripted, TEXT_FILE), "the text model where the encoder should be")
    write_malformed_pairs(os.path.join(out, "malformed"))

# ---------------------------------------------------------------- malformed pairs

V = gguf.GGUFValueType
I32 = gguf.GGMLQuantizationType.I32


def set_keys(w, fault):
    """A fault's keys: (GGUF type, value[, array element type]) set, None removed."""
    for key, val in fault.get("keys", {}).items():
        if val is None:
            w.kv_data[0].pop(key, None)
        else:
            w.kv_data[0][key] = gguf.GGUFValue(value=val[1], type=val[0],
                                               sub_type=val[2] if len(val) > 2 else None)


def faulty_plan(plan, fault):
    """A fault's tensors: name -> (shape, type) changed, None dropped; "add" appends."""
    changed = fault.get("tensors", {})
    out = []
    for name, shape, qtype in plan:
        if name in changed:
            if changed[name] is None:
                continue
            shape, qtype = changed[name]
        out.append((name, shape, qtype))
    return out + list(fault.get("add", []))


def dup_token(tokens):
    tokens[300] = tokens[301]
    return tokens


def empty_token(tokens):
    tokens[300] = ""
    return tokens


def u32(v):
    return (V.UINT32, v)


def f32(v):
    return (V.FLOAT32, v)


NAN = float("nan")
E, FF, HD = TINY["a_embd"], TINY["a_ff"], TINY["head_dim"]
TE, TFF = TINY["n_embd"], TINY["n_ff"]
C = TINY["a_conv"]

# Each case: (folder, file refused, what its refusal names, the loader
# assert or crash it keeps away, {file: changes}). Changes of a file: "keys"
# (see set_keys), "tensors" and "add" (faulty_plan; shapes in PyTorch order),
# "tokens" (a function of the token list). The text model's keys are
# "qwen3vl.*" unless said; the encoder's "clip.audio.*".
T, A = "qwen3vl.", "clip.audio."
MALFORMED = [
    # text model: keys llama.cpp's loaders read
    ("text_block_count_1000", "text", T + "block_count", "GGML_ASSERT n_layer_all <= LLAMA_MAX_LAYERS",
     {"text": {"keys": {T + "block_count": u32(1000)}}}),
    ("text_block_count_3", "text", T + "block_count", "a block without its tensors",
     {"text": {"keys": {T + "block_count": u32(3)}}}),
    ("text_block_count_int32", "text", T + "block_count", "key of another type",
     {"text": {"keys": {T + "block_count": (V.INT32, 2)}}}),
    ("text_width_float", "text", T + "embedding_length", "key of another type",
     {"text": {"keys": {T + "embedding_length": f32(128.0)}}}),
    ("text_kv_heads_0", "text", T + "attention.head_count_kv", "division by zero (heads per group)",
     {"text": {"keys": {T + "attention.head_count_kv": u32(0)}}}),
    ("text_kv_heads_3", "text", T + "attention.head_count_kv", "grouped attention asserts at the first run",
     {"text": {"keys": {T + "attention.head_count_kv": u32(3)}}}),
    ("text_value_length", "text", T + "attention.value_length", "GGML_ASSERT n_embd_head == n_embd_head_k (graph)",
     {"text": {"keys": {T + "attention.value_length": u32(32)}}}),
    ("text_key_length_odd", "text", T + "attention.key_length", "rotation of an odd head width",
     {"text": {"keys": {T + "attention.key_length": u32(63), T + "attention.value_length": u32(63)}}}),
    ("text_rope_dimension_count", "text", T + "rope.dimension_count", "GGML_ASSERT n_embd_head == n_rot (graph)",
     {"text": {"keys": {T + "rope.dimension_count": u32(32)}}}),
    ("text_sections_zero", "text", T + "rope.dimension_sections", "division by zero in ggml's IMROPE",
     {"text": {"keys": {T + "rope.dimension_sections": (V.ARRAY, [0, 0, 0, 0], V.INT32)}}}),
    ("text_sections_large", "text", T + "rope.dimension_sections", "IMROPE sections beyond the head",
     {"text": {"keys": {T + "rope.dimension_sections": (V.ARRAY, [1000, 10, 10, 0], V.INT32)}}}),
    ("text_sections_negative", "text", T + "rope.dimension_sections", "IMROPE sections beyond the head",
     {"text": {"keys": {T + "rope.dimension_sections": (V.ARRAY, [-12, 10, 10, 0], V.INT32)}}}),
    ("text_sections_three", "text", T + "rope.dimension_sections", "an array of another length",
     {"text": {"keys": {T + "rope.dimension_sections": (V.ARRAY, [12, 10, 10], V.INT32)}}}),
    ("text_sections_float", "text", T + "rope.dimension_sections", "an array of another type",
     {"text": {"keys": {T + "rope.dimension_sections": (V.ARRAY, [12.0, 10.0, 10.0, 0.0], V.FLOAT32)}}}),
    ("text_eps_nan", "text", T + "attention.layer_norm_rms_epsilon", "NaN through every norm",
     {"text": {"keys": {T + "attention.layer_norm_rms_epsilon": f32(NAN)}}}),
    ("text_eps_negative", "text", T + "attention.layer_norm_rms_epsilon", "square root of a negative",
     {"text": {"keys": {T + "attention.layer_norm_rms_epsilon": f32(-1e-6)}}}),
    ("text_eps_double", "text", T + "attention.layer_norm_rms_epsilon", "key of another type",
     {"text": {"keys": {T + "attention.layer_norm_rms_epsilon": (V.FLOAT64, 1e-6)}}}),
    ("text_freq_base_inf", "text", T + "rope.freq_base", "rotation angles of no number",
     {"text": {"keys": {T + "rope.freq_base": f32(float("inf"))}}}),
    ("text_deepstack", "text", T + "n_deepstack_layers", "deepstack views beyond the audio embeddings",
     {"text": {"keys": {T + "n_deepstack_layers": u32(1)}}}),
    ("text_rope_scaling", "text", T + "rope.scaling.type", "GGML_ASSERT rope_scaling_type_train != UNSPECIFIED",
     {"text": {"keys": {T + "rope.scaling.type": (V.STRING, "bogus")}}}),
    ("text_classifier", "text", T + "classifier.activation", "GGML_ASSERT unsupported classifier activation",
     {"text": {"keys": {T + "classifier.activation": (V.STRING, "bogus")}}}),
    ("text_experts", "text", T + "expert_count", "GGML_ASSERT n_expert_used_max > 0",
     {"text": {"keys": {T + "expert_count": u32(4)}}}),
    # text model: the vocabulary
    ("text_token_twice", "text", "tokenizer.ggml.tokens", "GGML_ASSERT id_to_token.size() == token_to_id.size()",
     {"text": {"tokens": dup_token}}),
    ("text_token_empty", "text", "tokenizer.ggml.tokens", "an empty token renamed onto another",
     {"text": {"tokens": empty_token}}),
    ("text_token_types_short", "text", "tokenizer.ggml.token_type", "token types read past their array",
     {"text": {"keys": {"tokenizer.ggml.token_type": (V.ARRAY, [1] * 100, V.INT32)}}}),
    ("text_tokens_int", "text", "tokenizer.ggml.tokens", "key of another type",
     {"text": {"keys": {"tokenizer.ggml.tokens": (V.ARRAY, list(range(384)), V.INT32)}}}),
    ("text_eos_outside", "text", "tokenizer.ggml.eos_token_id", "an end token outside the vocabulary",
     {"text": {"keys": {"tokenizer.ggml.eos_token_id": u32(100000)}}}),
    ("text_tokenizer_model", "text", "tokenizer.ggml.model", "another tokenizer",
     {"text": {"keys": {"tokenizer.ggml.model": (V.STRING, "llama")}}}),
    # text model: tensors
    ("text_norm_f16", "text", "blk.0.attn_norm.weight", "a norm of a type ggml's CPU norm does not take",
     {"text": {"tensors": {"blk.0.attn_norm.weight": ((TE,), F16)}}}),
    ("text_embedding_i32", "text", "token_embd.weight", "a row lookup of an integer table",
     {"text": {"tensors": {"token_embd.weight": ((384, TE), I32)}}}),
    ("text_ffn_swapped", "text", "blk.0.ffn_down.weight", "a matrix product of other sizes",
     {"text": {"tensors": {"blk.0.ffn_down.weight": ((TFF, TE), Q8_0)}}}),
    ("text_tensor_missing", "text", "blk.1.ffn_up.weight", "a block without its tensors",
     {"text": {"tensors": {"blk.1.ffn_up.weight": None}}}),
    ("text_tensor_extra", "text", "blk.0.attn_qkv.weight", "a fused projection the graph would take instead",
     {"text": {"add": [("blk.0.attn_qkv.weight", (3 * TE, TE), Q8_0)]}}),
    # encoder: keys mtmd reads with gguf_get_val_* (which asserts on another type)
    ("encoder_heads_u64", "encoder", A + "attention.head_count", "GGML_ASSERT in gguf_get_val_u32",
     {"encoder": {"keys": {A + "attention.head_count": (V.UINT64, 2)}}}),
    ("encoder_block_count_int32", "encoder", A + "block_count", "GGML_ASSERT in gguf_get_val_u32",
     {"encoder": {"keys": {A + "block_count": (V.INT32, 2)}}}),
    ("encoder_width_u16", "encoder", A + "embedding_length", "GGML_ASSERT in gguf_get_val_u32",
     {"encoder": {"keys": {A + "embedding_length": (V.UINT16, E)}}}),
    ("encoder_mel_float", "encoder", A + "num_mel_bins", "GGML_ASSERT in gguf_get_val_u32",
     {"encoder": {"keys": {A + "num_mel_bins": f32(128.0)}}}),
    ("encoder_eps_double", "encoder", A + "attention.layer_norm_epsilon", "GGML_ASSERT in gguf_get_val_f32",
     {"encoder": {"keys": {A + "attention.layer_norm_epsilon": (V.FLOAT64, 1e-5)}}}),
    ("encoder_projection_int32", "encoder", A + "projection_dim", "GGML_ASSERT in gguf_get_val_u32",
     {"encoder": {"keys": {A + "projection_dim": (V.INT32, TE)}}}),
    ("encoder_vision_u8", "encoder", "clip.has_vision_encoder", "GGML_ASSERT in gguf_get_val_bool",
     {"encoder": {"keys": {"clip.has_vision_encoder": (V.UINT8, 0)}}}),
    ("encoder_name_u32", "encoder", "general.name", "GGML_ASSERT in gguf_get_val_str",
     {"encoder": {"keys": {"general.name": u32(7)}}}),
    ("encoder_projector_u32", "encoder", "clip.projector_type", "GGML_ASSERT in gguf_get_val_str",
     {"encoder": {"keys": {"clip.projector_type": u32(7)}}}),
    ("encoder_stack_float", "encoder", A + "projector.stack_factor", "GGML_ASSERT in gguf_get_val_u32",
     {"encoder": {"keys": {A + "projector.stack_factor": f32(1.0)}}}),
    # encoder: sizes
    ("encoder_block_count_huge", "encoder", A + "block_count", "gigabytes of block records before a refusal",
     {"encoder": {"keys": {A + "block_count": u32(1 << 22)}}}),
    ("encoder_block_count_3", "encoder", A + "block_count", "a block without its tensors",
     {"encoder": {"keys": {A + "block_count": u32(3)}}}),
    ("encoder_heads_3", "encoder", A + "attention.head_count", "reshape asserts at the first run",
     {"encoder": {"keys": {A + "attention.head_count": u32(3)}}}),
    ("encoder_heads_0", "encoder", A + "attention.head_count", "division by zero (head width)",
     {"encoder": {"keys": {A + "attention.head_count": u32(0)}}}),
    ("encoder_width_64", "encoder", "a.position_embd.weight", "matrix products of other sizes at the first run",
     {"encoder": {"keys": {A + "embedding_length": u32(64)}}}),
    ("encoder_ffn_512", "encoder", "a.blk.0.ffn_up.weight", "matrix products of other sizes at the first run",
     {"encoder": {"keys": {A + "feed_forward_length": u32(512)}}}),
    ("encoder_mel_80", "encoder", A + "num_mel_bins", "convolutions that do not meet the projection",
     {"encoder": {"keys": {A + "num_mel_bins": u32(80)}}}),
    ("encoder_eps_nan", "encoder", A + "attention.layer_norm_epsilon", "NaN through every norm",
     {"encoder": {"keys": {A + "attention.layer_norm_epsilon": f32(NAN)}}}),
    ("encoder_eps_negative", "encoder", A + "attention.layer_norm_epsilon", "square root of a negative",
     {"encoder": {"keys": {A + "attention.layer_norm_epsilon": f32(-1.0)}}}),
    ("encoder_eps_zero", "encoder", A + "attention.layer_norm_epsilon", "division by zero on silence",
     {"encoder": {"keys": {A + "attention.layer_norm_epsilon": f32(0.0)}}}),
    ("encoder_stack_2", "encoder", A + "projector.stack_factor", "a projector of other sizes",
     {"encoder": {"keys": {A + "projector.stack_factor": u32(2)}}}),
    ("encoder_vision_true", "encoder", "clip.has_vision_encoder", "a vision encoder built from keys not there",
     {"encoder": {"keys": {"clip.has_vision_encoder": (V.BOOL, True)}}}),
    # encoder: tensors
    ("encoder_ffn_swapped", "encoder", "a.blk.0.ffn_up.weight", "GGML_ASSERT in ggml_mul_mat at the first run",
     {"encoder": {"tensors": {"a.blk.0.ffn_up.weight": ((E, FF), Q8_0)}}}),
    ("encoder_conv_i32", "encoder", "a.conv2d.1.weight", "im2col of an integer kernel at the first run",
     {"encoder": {"tensors": {"a.conv2d.1.weight": ((C, 1, 3, 3), I32)}}}),
    ("encoder_norm_f16", "encoder", "a.blk.0.ln1.weight", "a norm of a type ggml's CPU norm does not take",
     {"encoder": {"tensors": {"a.blk.0.ln1.weight": ((E,), F16)}}}),
    ("encoder_conv_channels", "encoder", "a.conv2d.2.weight", "convolutions of other channel counts",
     {"encoder": {"tensors": {"a.conv2d.2.weight": ((C, 16, 3, 3), F16)}}}),
    ("encoder_conv_out_narrow", "encoder", "a.conv_out.weight", "a projection of the wrong width at the first run",
     {"encoder": {"tensors": {"a.conv_out.weight": ((E, 8 * C), F16)}}}),
    ("encoder_projector_inner", "encoder", "mm.a.mlp.2.weight", "a projector whose two layers do not meet",
     {"encoder": {"tensors": {"mm.a.mlp.2.weight": ((TE, 64), Q8_0)}}}),
    ("encoder_positions_short", "encoder", "a.position_embd.weight", "a view past the position table",
     {"encoder": {"tensors": {"a.position_embd.weight": ((8, E), F32)}}}),
    ("encoder_tensor_missing", "encoder", "a.blk.1.ffn_down.bias", "a block without its tensors",
     {"encoder": {"tensors": {"a.blk.1.ffn_down.bias": None}}}),
    ("encoder_tensor_extra", "encoder", "a.blk.0.attn_qkv.weight", "a fused projection the graph would take instead",
     {"encoder": {"add": [("a.blk.0.attn_qkv.weight", (3 * E, E), Q8_0)]}}),
]


def write_malformed_pairs(out):
    """One folder per case of MALFORMED: the scripted pair with one fault, and
    "fault.txt": the file refused (text or encoder), what the refusal names,
    the assert it keeps away (one line each)."""
    pieces, loop = REPLIES["scripted"]
    for folder, role, names, guards, faults in MALFORMED:
        d = os.path.join(out, folder)
        write_tiny_pair(d, "scripted", 20260102, pieces, loop, faults=faults)
        with open(os.path.join(d, "fault.txt"), "w", encoding="utf-8") as f:
            f.write("%s\n%s\n%s\n" % (role, names, guards))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("output", help="OUTPUT_DIR (all pairs) or, with --pair, the pair's folder")
    p.add_argument("--pair", choices=["random", "random_bytes", "scripted"])
    p.add_argument("--reply", help="JSON list of reply pieces (scripted)")
    p.add_argument("--loop", type=int, help="after the last piece, go back to this piece (scripted)")
    p.add_argument("--seed", type=int, default=20260102)
    args = p.parse_args(argv[1:])
    if args.pair is None:
        write_test_pairs(args.output)
        return 0
    pieces, loop = REPLIES["scripted"]
    if args.reply:
        pieces = json.loads(args.reply)
    if args.loop is not None:
        loop = args.loop
    try:
        info = write_tiny_pair(args.output, args.pair, args.seed, pieces, loop)
    except ValueError as e:
        sys.exit("generate_qwen3_asr_model.py: %s" % e)
    print(json.dumps(info, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
