#!/usr/bin/python3
"""Writes the small ONNX models and model folders that the tests and benchmarks use.

Usage: /usr/bin/python3 generate_test_models.py OUTPUT_DIR

Real model weights come from model hubs the build cannot reach, so every test
runs on weight-free graphs made here with onnx.helper (opset 13, ir_version 7,
which ONNX Runtime 1.30 loads). Each graph has the exact input and output names,
element types and ranks that its engine feeds and reads; the outputs are scripted
so a test can predict them exactly. Every folder is written the way the engines
read a model folder: "config.yaml", "am.mvn" (identity CMVN: shift 0, scale 1),
"tokens.json" where the engine needs one, and the model file "model.onnx"
("campplus_cn.onnx" for the speaker model).

Folders written (OUTPUT_DIR/<name>/):

Voice-activity detector (FSMN). Inputs "speech" f32 [1, T, 400] (lfr_m 5 x 80
mel bins), "in_cache0".."in_cache3" f32 [1, 128, 19, 1]; outputs "logits" f32
[1, T, 2] (class 0 = silence, class 1 = speech, probabilities 0 or 1) and
"out_cache0".."out_cache3" f32 [1, 128, 19, 1]. config.yaml: fs 16000, n_mels 80,
lfr_m 5, lfr_n 1, dither 0.0, sil_pdf_ids [0], speech_noise_thres 0.6,
speech_2_noise_ratio 1.0.
  vad_scripted_speech   scripted: every frame is speech.
  vad_scripted_range    scripted: frames 0-99 silence, 100-399 speech, then silence.
  vad_scripted_pause    scripted: frames 0-1199 speech, 1200-1219 silence (a 200 ms
                        pause at 12.0 s), 1220-2999 speech, then silence.
  vad_scripted_short_gaps scripted: speech 0-499, silence 500-545 (46 frames),
                        speech 546-999, silence 1000-1044 (45 frames), speech
                        1045-1499, then silence.
      The scripted detectors keep a frame counter: element [0, 0, 0, 0] of every
      out_cacheK is in_cacheK[0,0,0,0] + T (the rest of each cache is copied), and
      the frame index the model scripts is the mean of the four counters. So the
      script lines up with the audio only when all four caches are fed back from
      run to run; a stream that dropped one would get the wrong labels. The label
      of frame i of a run is script[min(counter + i, len - 1)]. The audio itself is
      ignored (except that a NaN in "speech" makes the run fail, see vad_nan_trap).
  vad_nan_trap          vad_scripted_speech whose run fails inside ONNX Runtime
                        (a Gather out of range) when "speech" holds a NaN.
  vad_energy            energy stand-in: speech when the mean of the centre
                        filter-bank row of the LFR frame (columns 160-239) is above
                        12.0 (log-mel in 16-bit units; speech is ~20, digital
                        silence with no dither is -23), via a steep sigmoid.
                        Caches are copied through.
  vad_logits_rank2      bad: "logits" is [T, 2].
  vad_missing_logits    bad: the scores come out as "scores"; there is no "logits".
  vad_extra_rows        bad: "logits" has T + 1 rows.
  vad_cache_rank3       bad: "out_cache2" is [128, 19, 1].
  vad_nan_logits        bad: every score is NaN.

Paraformer (Chinese, English). Inputs "speech" f32 [1, T, 560] (lfr_m 7, lfr_n 6,
80 mel bins), "speech_lengths" i32 [1]; outputs "logits" f32 [1, T, V] and
"token_num" i32 [1]. Row n's best id is script[n mod 4] (score 10, others 0);
"token_num" = min(speech_lengths, 4), so any audio of 4 or more LFR frames
decodes to the four scripted tokens, and a wrong "speech_lengths" shows.
  paraformer_zh         tokens ["<blank>", "<s>", "</s>", "你", "好", "世", "界", ...]
                        script [3, 4, 5, 6] -> "你 好 世 界"; predictor_bias absent.
  paraformer_en         tokens [..., "he@@", "llo", "world", "again"] script
                        [3, 4, 5, 6] -> "hello world again"; predictor_bias 1 in
                        config.yaml, so the decoder keeps 3 tokens: "hello world".
  paraformer_contextual as paraformer_zh plus the input "bias_embed" f32
                        [1, H, 512] (the scores get + sum(bias_embed), so a zero
                        bias changes nothing); "model_eb.onnx" is a hotword encoder
                        (input "hotword" i32 [N, L], output "hotword_embedding" f32
                        [N, 512]); "seg_dict" holds three entries, one with spaces
                        in its pieces and one line ending in CR LF, plus a line
                        without a tab.
  paraformer_zh_numeral as paraformer_zh with tokens [..., "十", "八", "岁", "了", ...]:
                        "十 八 岁 了", a number spoken in Chinese numerals (the
                        number normaliser makes it "18岁了").
  paraformer_zh_rank2   bad: "logits" is [T, V].
  paraformer_zh_no_token_num bad: no "token_num" output.
  paraformer_zh_nan     bad: every score is NaN ("token_num" as normal).
  paraformer_zh_zero_vocab bad: "logits" is [1, T, 0].
  paraformer_zh_zero_batch bad: "logits" is [0, T, V].
  paraformer_zh_no_logits bad: the scores come out as "scores"; no "logits".
  paraformer_zh_empty_token_num bad: "token_num" is [0] (no value).
  paraformer_contextual_bias_check as paraformer_contextual, but the script holds
                        only while "bias_embed" is [1, 1, 512] and all zero; any
                        other bias makes every row's best id 7 ("<unk>").
  paraformer_pieces     rows cycle through a fixed score table: row 0 best id 0
                        ("<blank>"), row 1 id 3 ("▁hello"), row 2 id 2
                        ("</s>"), row 3 a tie of 10.0 at ids 3 and 4 ("▁world");
                        "token_num" = min(speech_lengths, 2). Skipping ids 0 and 2
                        and the last maximum winning give "▁hello▁world".

SenseVoice. Inputs "speech" f32 [1, T, 560], "speech_lengths" i32 [1], "language"
i32 [1], "textnorm" i32 [1]; outputs "ctc_logits" f32 [1, T + 4, V] and
"encoder_out_lens" i32 [1] = speech_lengths + 4. Rows 0-3 are the prompt rows
(ids 5, 7, 8, 9: tags, skipped by the decoder anyway). tokens.json (V = 64):
0 "<blank>", 1 "<s>", 2 "</s>", 3 "▁hello", 4 "▁world", 5 "<|zh|>", 6 "<|en|>",
7 "<|NEUTRAL|>", 8 "<|Speech|>", 9 "<|withitn|>", 10..50 "L0".."L40", 51 "<x>",
52 "中", 53..63 "p53".."p63".
  sensevoice            row 4 + k has the id [3, 3, 0, 4, 0][k mod 5]; so frames
                        k = 0, 3, 5, 8, ... yield "▁hello", "▁world", "▁hello", ...
                        (ms 0, 150, 270, 450, ...).
  sensevoice_echo       row 4 (k = 0) has id 10 + language, row 6 (k = 2) has id
                        10 + textnorm, every other row the blank: the text shows the
                        inputs, e.g. language 3, textnorm 14 -> "L3L14".
  sensevoice_rank2      bad: "ctc_logits" is [T + 4, V].
  sensevoice_no_lens    bad: no "encoder_out_lens" output.
  sensevoice_zero_vocab bad: "ctc_logits" is [1, T + 4, 0].
  sensevoice_nan        bad: every score is NaN.
  sensevoice_zero_batch bad: "ctc_logits" is [0, T + 4, V].
  sensevoice_no_ctc_logits bad: the scores come out as "scores".
  sensevoice_empty_lens bad: "encoder_out_lens" is [0] (no value).
  sensevoice_lens4      "encoder_out_lens" is always 4 (no frame after the prompt).
  sensevoice_lens_negative "encoder_out_lens" is always -3.
  sensevoice_lens_large "encoder_out_lens" is speech_lengths + 100 (beyond T + 4).
  sensevoice_tags       V = 70 (six ids beyond tokens.json); after the prompt rows,
                        row 4 + k follows an 11-row table: k = 0 id 6 "<|en|>",
                        1 id 3, 2 id 9 "<|withitn|>", 3 id 3, 4 id 51 "<x>", 5 id 66
                        (no text), 6 id 4, 7 id 4, 8 id 52 "中", 9 a tie of 10.0 at
                        ids 3 and 4, 10 NaN at id 3 and 10.0 at id 0; then again
                        from k = 0.

CT-Transformer punctuation. Inputs "inputs" i32 [1, N], "text_lengths" i32 [1];
output "logits" f32 [1, N, 6]; config.yaml model_conf punc_list ["<unk>", "_",
"，", "。", "？", "、"]. tokens.json: 0 "<unk>", 1 "你", 2 "好", 3 "我", 4 "们",
5 "是", 6 "吗", 7 "hello", 8 "world", 9 "的", 10 "人". The class of each word is a
fixed table by word id: "好" -> 2 "，", "们" -> 3 "。", "吗" -> 4 "？", "的" -> 5 "、",
every other id (and any id at or above 11) -> 1 "_".
  punc_ct_transformer   the scripted model above.
  punc_rank2            bad: "logits" is [N, 6].
  punc_missing_output   bad: the output is named "scores".
  punc_extra_row_at_20  as punc_ct_transformer, but when N is a multiple of 20 the
                        logits get one more row (all zero): [1, N + 1, 6]; any
                        other N gives [1, N, 6]. A class count that differs from
                        the window's word count, for full windows only.
  punc_ascii_comma      as punc_ct_transformer, but "hello" (id 7) -> 2 "，" too.

CAM++ speaker embeddings ("campplus_cn.onnx"). Input "feature" f32 [B, F, 80];
output "embedding" f32 [B, 80]: per mel bin the mean over frames of the squared
feature (the features are mean-subtracted per window, so this is each bin's
variance: a spectral signature that differs between voices), plus 1e-3 so no row
is all zero.
  campplus              the model above.
  campplus_rank3        bad: "embedding" is [B, 80, 1].
  campplus_batch_mismatch bad: "embedding" has B + 1 rows (a zero row appended).
  campplus_zero         bad: every value is 0.
  campplus_nan          bad: every value is NaN.
  campplus_missing_output bad: the output is named "emb".
  campplus_input_x      the model above with its input named "x", as the public
                        export of the speaker model names it.
  campplus_spectral_shape  scripted for two-voice tests: each frame's mean over
                        the bins is removed (loudness), then per bin the 4-norm
                        mean over frames, (mean of h^4)^(1/4), centred across
                        the bins (it weighs the loudest movements): the
                        shape of a voice's spectral movement, a direction that
                        differs between voices.

Other.
  onnx_echo             inputs "a" f32 [N], "b" i32 [N], "c" i64 [N]; outputs "a_out" f32
                        = a + 1, "b_out" i32 = b * 2, "c_out" i64 = c - 1 (for the
                        runtime layer's own tests).
  not_onnx              "model.onnx" is a text file (a load must fail cleanly),
                        with a valid vad config.yaml and am.mvn beside it.
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 7
F32 = TensorProto.FLOAT
I32 = TensorProto.INT32
I64 = TensorProto.INT64


class Graph:
    """A tiny builder: nodes with generated names, constants as initializers."""

    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, value, dtype=np.float32, hint="c"):
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), n))
        return n

    def op(self, op_type, inputs, out=None, **attrs):
        out = out or self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def save(self, path, inputs, outputs):
        graph = helper.make_graph(self.nodes, "kestrovale_test_model", inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="kestrovale-test-models")
        model.ir_version = IR_VERSION
        onnx.checker.check_model(model)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        onnx.save(model, path)

    # Common pieces.
    def dim(self, tensor, axis):
        """Dimension `axis` of `tensor` as an int64 scalar."""
        shape = self.op("Shape", [tensor])
        return self.op("Gather", [shape, self.const(axis, np.int64)], axis=0)

    def unsqueeze(self, x, axes):
        return self.op("Unsqueeze", [x, self.const(axes, np.int64)])

    def one_hot_rows(self, ids, depth, on=10.0):
        """[n] int64 ids -> [n, depth] float scores (on at the id, 0 elsewhere)."""
        return self.op("OneHot", [ids, self.const(depth, np.int64),
                                  self.const([0.0, on])], axis=-1)


def value(name, dtype, shape):
    return helper.make_tensor_value_info(name, dtype, shape)


def write_text(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def write_am_mvn(path, dim):
    zeros = " ".join(["0"] * dim)
    ones = " ".join(["1"] * dim)
    write_text(path, (
        "<Nnet>\n"
        f"<Splice> {dim} {dim}\n[ 0 ]\n"
        f"<AddShift> {dim} {dim}\n<LearnRateCoef> 0 [ {zeros} ]\n"
        f"<Rescale> {dim} {dim}\n<LearnRateCoef> 0 [ {ones} ]\n"
        "</Nnet>\n"))


def write_frontend_config(path, lfr_m, lfr_n, dither=None, model_conf=""):
    text = ("frontend: WavFrontend\n"
            "frontend_conf:\n"
            "  fs: 16000\n"
            "  window: hamming\n"
            "  n_mels: 80\n"
            "  frame_length: 25\n"
            "  frame_shift: 10\n"
            f"  lfr_m: {lfr_m}\n"
            f"  lfr_n: {lfr_n}\n")
    if dither is not None:
        text += f"  dither: {dither}\n"
    text += "model_conf:\n" + model_conf
    write_text(path, text)


def write_tokens(path, tokens):
    write_text(path, json.dumps(tokens, ensure_ascii=False) + "\n")


# ---------------------------------------------------------------- detector

VAD_DIM = 400
CACHE_SHAPE = [1, 128, 19, 1]
VAD_MODEL_CONF = ("  sil_pdf_ids: [0]\n"
                  "  speech_noise_thres: 0.6\n"
                  "  speech_2_noise_ratio: 1.0\n")


def vad_folder(out, name):
    folder = os.path.join(out, name)
    write_frontend_config(os.path.join(folder, "config.yaml"), 5, 1, dither=0.0,
                          model_conf=VAD_MODEL_CONF)
    write_am_mvn(os.path.join(folder, "am.mvn"), VAD_DIM)
    return folder


def vad_io():
    inputs = [value("speech", F32, [1, "T", VAD_DIM])]
    inputs += [value(f"in_cache{k}", F32, CACHE_SHAPE) for k in range(4)]
    return inputs


def script_labels(runs):
    """[(label, frames), ...] -> float array of per-frame speech labels."""
    return np.concatenate([np.full(n, float(label), np.float32) for label, n in runs])


def vad_counter_caches(g, t_f):
    """out_cacheK = in_cacheK + T at [0,0,0,0]; returns (outputs, mean counter)."""
    mask = np.zeros(CACHE_SHAPE, np.float32)
    mask[0, 0, 0, 0] = 1.0
    mask_c = g.const(mask)
    inc = g.op("Mul", [mask_c, t_f])
    outs = []
    firsts = []
    for k in range(4):
        outs.append(g.op("Add", [f"in_cache{k}", inc], out=f"out_cache{k}"))
        flat = g.op("Reshape", [f"in_cache{k}", g.const([-1], np.int64)])
        firsts.append(g.op("Gather", [flat, g.const(0, np.int64)], axis=0))
    total = g.op("Sum", firsts)
    mean = g.op("Div", [total, g.const(4.0)])
    return outs, mean


def make_vad_scripted(out, name, labels, nan_trap=False, bad=None):
    folder = vad_folder(out, name)
    g = Graph()
    t = g.dim("speech", 1)
    t_f = g.op("Cast", [t], to=F32)
    _, counter = vad_counter_caches(g, t_f)
    start = g.op("Cast", [counter], to=I64)
    idx = g.op("Add", [g.op("Range", [g.const(0, np.int64), t, g.const(1, np.int64)]), start])
    idx = g.op("Clip", [idx, g.const(0, np.int64), g.const(len(labels) - 1, np.int64)])
    speech_p = g.op("Gather", [g.const(labels), idx], axis=0)            # [T]
    sil_p = g.op("Sub", [g.const(1.0), speech_p])
    scores = g.op("Concat", [g.unsqueeze(sil_p, [1]), g.unsqueeze(speech_p, [1])], axis=1)
    if bad == "nan":
        scores = g.op("Mul", [scores, g.const(np.float32("nan"))])
    if nan_trap:
        # A Gather whose index is out of range once a NaN is seen: the runtime
        # refuses it ("indices element out of data bounds").
        isnan = g.op("Cast", [g.op("IsNaN", ["speech"])], to=F32)
        any_nan = g.op("Cast", [g.op("ReduceMax", [isnan], keepdims=0)], to=I64)
        index = g.op("Mul", [any_nan, g.const(7, np.int64)])
        trap = g.op("Gather", [g.const([0.0]), index], axis=0)
        scores = g.op("Add", [scores, trap])
    rows = t
    shape = g.op("Concat", [g.const([1], np.int64), g.unsqueeze(rows, [0]),
                            g.const([2], np.int64)], axis=0)
    logits_name = {"missing_logits": "scores"}.get(bad, "logits")
    outputs = [value(logits_name, F32, [1, "T", 2])]
    if bad == "rank2":
        g.op("Identity", [scores], out="logits")
        outputs = [value("logits", F32, ["T", 2])]
    elif bad == "extra_rows":
        extra = g.op("Concat", [scores, g.const([[0.0, 1.0]])], axis=0)
        g.op("Unsqueeze", [extra, g.const([0], np.int64)], out="logits")
        outputs = [value("logits", F32, [1, "T1", 2])]
    else:
        g.op("Reshape", [scores, shape], out=logits_name)
    cache_outputs = [value(f"out_cache{k}", F32, CACHE_SHAPE) for k in range(4)]
    if bad == "cache_rank3":
        # Re-route out_cache2 through a rank-3 reshape.
        for node in g.nodes:
            if node.output[0] == "out_cache2":
                node.output[0] = "out_cache2_full"
        g.op("Reshape", ["out_cache2_full", g.const([128, 19, 1], np.int64)], out="out_cache2")
        cache_outputs[2] = value("out_cache2", F32, [128, 19, 1])
    g.save(os.path.join(folder, "model.onnx"), vad_io(), outputs + cache_outputs)


def make_vad_energy(out):
    folder = vad_folder(out, "vad_energy")
    g = Graph()
    centre = g.op("Slice", ["speech", g.const([160], np.int64), g.const([240], np.int64),
                            g.const([2], np.int64)])
    mean = g.op("ReduceMean", [centre], axes=[2], keepdims=0)           # [1, T]
    z = g.op("Mul", [g.op("Sub", [mean, g.const(12.0)]), g.const(4.0)])
    speech_p = g.op("Sigmoid", [z])
    sil_p = g.op("Sub", [g.const(1.0), speech_p])
    g.op("Concat", [g.unsqueeze(sil_p, [2]), g.unsqueeze(speech_p, [2])], out="logits", axis=2)
    for k in range(4):
        g.op("Identity", [f"in_cache{k}"], out=f"out_cache{k}")
    outputs = [value("logits", F32, [1, "T", 2])]
    outputs += [value(f"out_cache{k}", F32, CACHE_SHAPE) for k in range(4)]
    g.save(os.path.join(folder, "model.onnx"), vad_io(), outputs)


def make_detectors(out):
    speech = script_labels([(1, 1)])
    make_vad_scripted(out, "vad_scripted_speech", speech)
    make_vad_scripted(out, "vad_scripted_range", script_labels([(0, 100), (1, 300), (0, 1)]))
    make_vad_scripted(out, "vad_scripted_pause",
                      script_labels([(1, 1200), (0, 20), (1, 1780), (0, 1)]))
    make_vad_scripted(out, "vad_scripted_short_gaps",
                      script_labels([(1, 500), (0, 46), (1, 454), (0, 45), (1, 455), (0, 1)]))
    make_vad_scripted(out, "vad_nan_trap", speech, nan_trap=True)
    make_vad_energy(out)
    make_vad_scripted(out, "vad_logits_rank2", speech, bad="rank2")
    make_vad_scripted(out, "vad_missing_logits", speech, bad="missing_logits")
    make_vad_scripted(out, "vad_extra_rows", speech, bad="extra_rows")
    make_vad_scripted(out, "vad_cache_rank3", speech, bad="cache_rank3")
    make_vad_scripted(out, "vad_nan_logits", speech, bad="nan")


# -------------------------------------------------------------- recognisers

ASR_DIM = 560


def asr_folder(out, name, tokens, model_conf=""):
    folder = os.path.join(out, name)
    write_frontend_config(os.path.join(folder, "config.yaml"), 7, 6, model_conf=model_conf)
    write_am_mvn(os.path.join(folder, "am.mvn"), ASR_DIM)
    write_tokens(os.path.join(folder, "tokens.json"), tokens)
    return folder


def scripted_scores(g, rows, script, vocab):
    """[rows] positions -> [1, rows, vocab] scores with script[n mod len] best."""
    pos = g.op("Range", [g.const(0, np.int64), rows, g.const(1, np.int64)])
    pos = g.op("Mod", [pos, g.const(len(script), np.int64)])
    ids = g.op("Gather", [g.const(script, np.int64), pos], axis=0)
    return g.unsqueeze(g.one_hot_rows(ids, vocab), [0])


def table_scores(g, rows, table):
    """[rows] positions -> [rows, V] scores: row n is table[n mod len(table)]."""
    table = np.asarray(table, np.float32)
    pos = g.op("Range", [g.const(0, np.int64), rows, g.const(1, np.int64)])
    pos = g.op("Mod", [pos, g.const(len(table), np.int64)])
    return g.op("Gather", [g.const(table), pos], axis=0)


def score_row(vocab, best, value=10.0):
    """A row of zeros with `value` at every index in `best`."""
    row = np.zeros(vocab, np.float32)
    for i in best:
        row[i] = value
    return row


def make_paraformer(out, name, tokens, script, model_conf="", contextual=False, bad=None,
                    table=None, count_cap=None):
    folder = asr_folder(out, name, tokens, model_conf)
    vocab = 0 if bad == "zero_vocab" else len(tokens)
    g = Graph()
    t = g.dim("speech", 1)
    if table is not None:
        scores = g.unsqueeze(table_scores(g, t, table), [0])
    elif vocab == 0:
        shape = g.op("Concat", [g.const([1], np.int64), g.unsqueeze(t, [0]),
                                g.const([0], np.int64)], axis=0)
        scores = g.op("ConstantOfShape", [shape],
                      value=helper.make_tensor("v", F32, [1], [0.0]))
    else:
        scores = scripted_scores(g, t, script, vocab)
    if contextual == "check":
        absmax = g.op("ReduceMax", [g.op("Abs", ["bias_embed"])], keepdims=0)
        zero = g.op("Equal", [absmax, g.const(0.0)])
        one_row = g.op("Equal", [g.dim("bias_embed", 1), g.const(1, np.int64)])
        good = g.op("Cast", [g.op("And", [zero, one_row])], to=F32)
        unk = g.one_hot_rows(g.op("ConstantOfShape", [g.unsqueeze(t, [0])],
                                  value=helper.make_tensor("v", I64, [1], [7])), vocab)
        unk = g.unsqueeze(unk, [0])
        scores = g.op("Add", [g.op("Mul", [scores, good]),
                              g.op("Mul", [unk, g.op("Sub", [g.const(1.0), good])])])
    elif contextual:
        scores = g.op("Add", [scores, g.op("ReduceSum", ["bias_embed"], keepdims=0)])
    if bad == "zero_batch":
        scores = g.op("Slice", [scores, g.const([0], np.int64), g.const([0], np.int64),
                                g.const([0], np.int64)])
    if bad == "nan":
        scores = g.op("Mul", [scores, g.const(np.float32("nan"))])
    if bad == "rank2":
        g.op("Squeeze", [scores, g.const([0], np.int64)], out="logits")
        logits_shape = ["T", vocab]
    else:
        logits_name = "scores" if bad == "no_logits" else "logits"
        g.op("Identity", [scores], out=logits_name)
        logits_shape = [0 if bad == "zero_batch" else 1, "T", vocab]
    lengths = g.op("Cast", ["speech_lengths"], to=I64)
    count = g.op("Min", [lengths, g.const([count_cap or len(script)], np.int64)])
    outputs = [value("scores" if bad == "no_logits" else "logits", F32, logits_shape)]
    if bad == "empty_token_num":
        empty = g.op("Slice", [count, g.const([0], np.int64), g.const([0], np.int64),
                               g.const([0], np.int64)])
        g.op("Cast", [empty], out="token_num", to=I32)
        outputs.append(value("token_num", I32, [0]))
    elif bad != "no_token_num":
        g.op("Cast", [count], out="token_num", to=I32)
        outputs.append(value("token_num", I32, [1]))
    else:
        # Keep "speech_lengths" used so the graph still reads both inputs.
        g.op("Cast", [count], out="token_count", to=I32)
        outputs.append(value("token_count", I32, [1]))
    inputs = [value("speech", F32, [1, "T", ASR_DIM]), value("speech_lengths", I32, [1])]
    if contextual:
        inputs.append(value("bias_embed", F32, [1, "H", 512]))
    g.save(os.path.join(folder, "model.onnx"), inputs, outputs)
    if contextual:
        make_hotword_encoder(os.path.join(folder, "model_eb.onnx"))
        write_text(os.path.join(folder, "seg_dict"),
                   "你好\t你 好\n世界\t世 界\r\nabc\ta b c\textra\nno tab line\n")


def make_hotword_encoder(path):
    g = Graph()
    x = g.op("Cast", ["hotword"], to=F32)
    mean = g.op("ReduceMean", [x], axes=[1], keepdims=1)                # [N, 1]
    g.op("Mul", [mean, g.const(np.ones([1, 512], np.float32))], out="hotword_embedding")
    g.save(path, [value("hotword", I32, ["N", "L"])],
           [value("hotword_embedding", F32, ["N", 512])])


def make_recognisers(out):
    zh = ["<blank>", "<s>", "</s>", "你", "好", "世", "界", "<unk>"]
    en = ["<blank>", "<s>", "</s>", "he@@", "llo", "world", "again", "<unk>"]
    script = [3, 4, 5, 6]
    make_paraformer(out, "paraformer_zh", zh, script)
    make_paraformer(out, "paraformer_en", en, script, model_conf="  predictor_bias: 1\n")
    numeral = ["<blank>", "<s>", "</s>", "十", "八", "岁", "了", "<unk>"]
    make_paraformer(out, "paraformer_zh_numeral", numeral, script)
    make_paraformer(out, "paraformer_contextual", zh, script, contextual=True)
    make_paraformer(out, "paraformer_contextual_bias_check", zh, script, contextual="check")
    for bad in ("rank2", "no_token_num", "nan", "zero_vocab", "zero_batch", "no_logits",
                "empty_token_num"):
        make_paraformer(out, f"paraformer_zh_{bad}", zh, script, bad=bad)
    pieces = ["<blank>", "<s>", "</s>", "\u2581hello", "\u2581world", "<unk>"]
    v = len(pieces)
    make_paraformer(out, "paraformer_pieces", pieces, script,
                    table=[score_row(v, [0]), score_row(v, [3]), score_row(v, [2]),
                           score_row(v, [3, 4])], count_cap=2)

    sv_tokens = ["<blank>", "<s>", "</s>", "\u2581hello", "\u2581world", "<|zh|>", "<|en|>",
                 "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>"]
    sv_tokens += [f"L{i}" for i in range(41)] + ["<x>", "中"]
    sv_tokens += [f"p{i}" for i in range(len(sv_tokens), 64)]
    assert len(sv_tokens) == 64
    make_sensevoice(out, "sensevoice", sv_tokens)
    make_sensevoice(out, "sensevoice_echo", sv_tokens, echo=True)
    for bad in ("rank2", "no_lens", "zero_vocab", "nan", "zero_batch", "no_ctc_logits",
                "empty_lens"):
        make_sensevoice(out, f"sensevoice_{bad}", sv_tokens, bad=bad)
    make_sensevoice(out, "sensevoice_lens4", sv_tokens, lens=("fixed", 4))
    make_sensevoice(out, "sensevoice_lens_negative", sv_tokens, lens=("fixed", -3))
    make_sensevoice(out, "sensevoice_lens_large", sv_tokens, lens=("offset", 100))
    v = 70
    nan_row = score_row(v, [0])
    nan_row[3] = np.float32("nan")
    tags_table = [score_row(v, [i]) for i in (6, 3, 9, 3, 51, 66, 4, 4, 52)]
    tags_table += [score_row(v, [3, 4]), nan_row]
    make_sensevoice(out, "sensevoice_tags", sv_tokens, table=tags_table, vocab=v)


def make_sensevoice(out, name, tokens, echo=False, bad=None, lens=None, table=None, vocab=None):
    folder = asr_folder(out, name, tokens)
    vocab = 0 if bad == "zero_vocab" else (vocab or len(tokens))
    g = Graph()
    t = g.dim("speech", 1)
    rows = g.op("Add", [t, g.const(4, np.int64)])
    if table is not None:
        ids = None
        prompt = np.stack([score_row(vocab, [i]) for i in (5, 7, 8, 9)])
        body = table_scores(g, t, table)
        table_rows = g.op("Concat", [g.const(prompt), body], axis=0)
    elif echo:
        lang = g.op("Add", [g.op("Cast", ["language"], to=I64), g.const([10], np.int64)])
        norm = g.op("Add", [g.op("Cast", ["textnorm"], to=I64), g.const([10], np.int64)])
        head = g.op("Concat", [g.const([5, 7, 8, 9], np.int64), lang, g.const([0], np.int64),
                               norm], axis=0)                             # 7 ids
        rest = g.op("Max", [g.op("Sub", [t, g.const(3, np.int64)]), g.const(0, np.int64)])
        tail = g.op("ConstantOfShape", [g.unsqueeze(rest, [0])],
                    value=helper.make_tensor("v", I64, [1], [0]))
        ids = g.op("Concat", [head, tail], axis=0)
        # Shorter inputs than 3 frames would need fewer rows: cut to T + 4.
        ids = g.op("Slice", [ids, g.const([0], np.int64), g.unsqueeze(rows, [0]),
                             g.const([0], np.int64)])
    else:
        script = np.array([3, 3, 0, 4, 0], np.int64)
        pos = g.op("Mod", [g.op("Range", [g.const(0, np.int64), t, g.const(1, np.int64)]),
                           g.const(len(script), np.int64)])
        body = g.op("Gather", [g.const(script, np.int64), pos], axis=0)
        ids = g.op("Concat", [g.const([5, 7, 8, 9], np.int64), body], axis=0)
    if table is not None:
        scores = g.unsqueeze(table_rows, [0])
    elif vocab == 0:
        shape = g.op("Concat", [g.const([1], np.int64), g.unsqueeze(rows, [0]),
                                g.const([0], np.int64)], axis=0)
        scores = g.op("ConstantOfShape", [shape], value=helper.make_tensor("v", F32, [1], [0.0]))
    else:
        scores = g.unsqueeze(g.one_hot_rows(ids, vocab), [0])
    if bad == "nan":
        scores = g.op("Mul", [scores, g.const(np.float32("nan"))])
    if bad == "zero_batch":
        scores = g.op("Slice", [scores, g.const([0], np.int64), g.const([0], np.int64),
                                g.const([0], np.int64)])
    logits_name = "scores" if bad == "no_ctc_logits" else "ctc_logits"
    if bad == "rank2":
        g.op("Squeeze", [scores, g.const([0], np.int64)], out=logits_name)
        logits_shape = ["T4", vocab]
    else:
        g.op("Identity", [scores], out=logits_name)
        logits_shape = [0 if bad == "zero_batch" else 1, "T4", vocab]
    # language and textnorm always take part (times 0 when not echoed), so the
    # graph reads all four inputs.
    unused = g.op("Mul", [g.op("Add", ["language", "textnorm"]), g.const([0], np.int32)])
    if lens is None:
        offset = 4
    elif lens[0] == "offset":
        offset = lens[1]
    else:
        unused = g.op("Add", [g.op("Mul", ["speech_lengths", g.const([0], np.int32)]), unused])
    if lens is not None and lens[0] == "fixed":
        lens_value = g.op("Add", [unused, g.const([lens[1]], np.int32)])
    else:
        lens_value = g.op("Add", [g.op("Add", ["speech_lengths", g.const([offset], np.int32)]),
                                  unused])
    outputs = [value(logits_name, F32, logits_shape)]
    lens_name = "out_lens" if bad == "no_lens" else "encoder_out_lens"
    lens_shape = [1]
    if bad == "empty_lens":
        lens_value = g.op("Slice", [lens_value, g.const([0], np.int64), g.const([0], np.int64),
                                    g.const([0], np.int64)])
        lens_shape = [0]
    g.op("Identity", [lens_value], out=lens_name)
    outputs.append(value(lens_name, I32, lens_shape))
    inputs = [value("speech", F32, [1, "T", ASR_DIM]), value("speech_lengths", I32, [1]),
              value("language", I32, [1]), value("textnorm", I32, [1])]
    g.save(os.path.join(folder, "model.onnx"), inputs, outputs)


# --------------------------------------------------------------- punctuation

PUNC_LIST = ["<unk>", "_", "，", "。", "？", "、"]
PUNC_TOKENS = ["<unk>", "你", "好", "我", "们", "是", "吗", "hello", "world", "的", "人"]
PUNC_CLASS = {2: 2, 4: 3, 6: 4, 9: 5}


def make_punctuation(out, name, bad=None, classes=PUNC_CLASS):
    folder = os.path.join(out, name)
    write_text(os.path.join(folder, "config.yaml"),
               "model: CTTransformer\nmodel_conf:\n  ignore_id: 0\n  punc_list:\n" +
               "".join(f"  - \"{p}\"\n" for p in PUNC_LIST))
    write_tokens(os.path.join(folder, "tokens.json"), PUNC_TOKENS)
    table = np.ones(len(PUNC_TOKENS) + 1, np.int64)       # the last entry: unknown ids
    for token, cls in classes.items():
        table[token] = cls
    g = Graph()
    ids = g.op("Cast", ["inputs"], to=I64)
    ids = g.op("Clip", [ids, g.const(0, np.int64), g.const(len(PUNC_TOKENS), np.int64)])
    classes = g.op("Gather", [g.const(table, np.int64), ids], axis=0)       # [1, N]
    scores = g.one_hot_rows(classes, len(PUNC_LIST))                        # [1, N, C]
    # Keep "text_lengths" read.
    zero = g.op("Cast", [g.op("Mul", ["text_lengths", g.const([0], np.int32)])], to=F32)
    scores = g.op("Add", [scores, zero])
    if bad == "extra_row_at_20":
        n = g.op("Unsqueeze", [g.dim("inputs", 1), g.const([0], np.int64)])      # [1]
        full = g.op("Equal", [g.op("Mod", [n, g.const([20], np.int64)]), g.const([0], np.int64)])
        extra = g.op("Cast", [full], to=I64)                                     # [1]
        pads = g.op("Concat", [g.const([0, 0, 0, 0], np.int64), extra, g.const([0], np.int64)],
                    axis=0)
        scores = g.op("Pad", [scores, pads, g.const(0.0)])
    out_name = "scores" if bad == "missing_output" else "logits"
    if bad == "rank2":
        g.op("Squeeze", [scores, g.const([0], np.int64)], out=out_name)
        shape = ["N", len(PUNC_LIST)]
    else:
        g.op("Identity", [scores], out=out_name)
        shape = [1, "N1" if bad == "extra_row_at_20" else "N", len(PUNC_LIST)]
    g.save(os.path.join(folder, "model.onnx"),
           [value("inputs", I32, [1, "N"]), value("text_lengths", I32, [1])],
           [value(out_name, F32, shape)])


# ------------------------------------------------------------------- speaker

def make_campplus(out, name, bad=None, input_name="feature"):
    g = Graph()
    sq = g.op("Mul", [input_name, input_name])
    emb = g.op("ReduceMean", [sq], axes=[1], keepdims=0)                    # [B, 80]
    emb = g.op("Add", [emb, g.const(1e-3)])
    if bad == "zero":
        emb = g.op("Mul", [emb, g.const(0.0)])
    elif bad == "nan":
        emb = g.op("Mul", [emb, g.const(np.float32("nan"))])
    elif bad == "batch_mismatch":
        emb = g.op("Concat", [emb, g.const(np.zeros([1, 80], np.float32))], axis=0)
    out_name = "emb" if bad == "missing_output" else "embedding"
    if bad == "rank3":
        g.op("Unsqueeze", [emb, g.const([2], np.int64)], out=out_name)
        shape = ["B", 80, 1]
    else:
        g.op("Identity", [emb], out=out_name)
        shape = ["B1" if bad == "batch_mismatch" else "B", 80]
    g.save(os.path.join(out, name, "campplus_cn.onnx"),
           [value(input_name, F32, ["B", "F", 80])], [value(out_name, F32, shape)])


def make_campplus_spectral_shape(out):
    g = Graph()
    loud = g.op("ReduceMean", ["feature"], axes=[2], keepdims=1)            # [B, F, 1]
    h = g.op("Sub", ["feature", loud])
    h2 = g.op("Mul", [h, h])
    m4 = g.op("ReduceMean", [g.op("Mul", [h2, h2])], axes=[1], keepdims=0)   # [B, 80]
    norm4 = g.op("Sqrt", [g.op("Sqrt", [m4])])
    g.op("Sub", [norm4, g.op("ReduceMean", [norm4], axes=[1], keepdims=1)], out="embedding")
    g.save(os.path.join(out, "campplus_spectral_shape", "campplus_cn.onnx"),
           [value("feature", F32, ["B", "F", 80])], [value("embedding", F32, ["B", 80])])


def make_echo(out):
    g = Graph()
    g.op("Add", ["a", g.const(1.0)], out="a_out")
    g.op("Mul", ["b", g.const(2, np.int32)], out="b_out")
    g.op("Sub", ["c", g.const(1, np.int64)], out="c_out")
    g.save(os.path.join(out, "onnx_echo", "model.onnx"),
           [value("a", F32, ["N"]), value("b", I32, ["N"]), value("c", I64, ["N"])],
           [value("a_out", F32, ["N"]), value("b_out", I32, ["N"]), value("c_out", I64, ["N"])])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: generate_test_models.py OUTPUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    make_detectors(out)
    make_recognisers(out)
    make_punctuation(out, "punc_ct_transformer")
    make_punctuation(out, "punc_rank2", bad="rank2")
    make_punctuation(out, "punc_missing_output", bad="missing_output")
    make_punctuation(out, "punc_extra_row_at_20", bad="extra_row_at_20")
    make_punctuation(out, "punc_ascii_comma", classes={**PUNC_CLASS, 7: 2})
    for bad in (None, "rank3", "batch_mismatch", "zero", "nan", "missing_output"):
        make_campplus(out, "campplus" if bad is None else f"campplus_{bad}", bad)
    make_campplus(out, "campplus_input_x", input_name="x")
    make_campplus_spectral_shape(out)
    make_echo(out)
    folder = vad_folder(out, "not_onnx")
    write_text(os.path.join(folder, "model.onnx"), "this is not an ONNX model\n")
    write_text(os.path.join(out, "stamp"), "ok\n")


if __name__ == "__main__":
    main()
