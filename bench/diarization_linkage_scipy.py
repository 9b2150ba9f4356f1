#!/usr/bin/python3
"""Times scipy's average linkage on the benchmark's embeddings (cosine
distances in float32, as the clusterer computes them) for the first n rows,
for each n given; prints one line "n seconds" per n (best of five runs)."""
import sys
import time

import numpy as np
from scipy.cluster.hierarchy import linkage

path, total, d = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
x = np.fromfile(path, dtype=np.float32).reshape(total, d)
for n in [int(v) for v in sys.argv[4:]] or [total]:
    g = (x[:n] @ x[:n].T).astype(np.float32)
    i, j = np.triu_indices(n, k=1)
    dist = (np.float32(1) - np.clip(g[i, j], -1, 1)).astype(np.float64)
    best = 1e30
    for _ in range(5):
        t = time.perf_counter()
        linkage(dist, method="average")
        best = min(best, time.perf_counter() - t)
    print(n, best, flush=True)
