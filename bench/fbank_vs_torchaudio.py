#!/usr/bin/python3
"""Times the filter bank against torchaudio's Kaldi filter bank on the same
60 s of speech, both on one thread, and prints the real-time factors and the
ratio. Usage: bench/fbank_vs_torchaudio.py BUILD_DIR (needs python3-torchaudio)."""
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torchaudio.compliance.kaldi as kaldi

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build")
root = Path(__file__).resolve().parent.parent
one = np.fromfile(root / "tests/transcribe_core/fixtures/speech_16k.s16", dtype="<i2")
reps = -(-60 * 16000 // len(one))
speech = np.tile(one, reps)[: 60 * 16000]
audio_s = len(speech) / 16000.0

out = subprocess.run([str(build / "bench/bench_fbank")], check=True, capture_output=True,
                     text=True).stdout
print(out, end="")
ours = float(re.search(r"fbank_frames_povey_ms=([0-9.]+)", out).group(1))

torch.set_num_threads(1)
wave = torch.from_numpy(speech.astype(np.float32)).unsqueeze(0)
best = 1e300
for _ in range(5):
    t0 = time.perf_counter()
    kaldi.fbank(wave, num_mel_bins=80, dither=0.0, energy_floor=0.0, window_type="povey",
                sample_frequency=16000)
    best = min(best, (time.perf_counter() - t0) * 1000.0)
print(f"torchaudio_kaldi_fbank_povey_ms={best:.3f} realtime_factor={audio_s * 1000.0 / best:.0f}")
print(f"ratio_torchaudio_over_ours={best / ours:.2f}")
