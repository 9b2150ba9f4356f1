#!/usr/bin/python3
"""Writes the average-linkage fixtures of the speaker clustering tests.

Run once with Debian's scipy (`/usr/bin/python3 make_ahc_fixtures.py`); the
tests only read the files. Each case: noisy unit-length embeddings around a few
random directions, scipy's average-linkage dendrogram of their cosine
distances, and the labels after cutting it the way the clusterer does
(merge while the distance is at most 1 - threshold, but at least down to
max_speakers clusters; or exactly down to num_speakers clusters).

File format (text): "n d num_speakers max_speakers threshold" (num_speakers -1
when unset), n lines of embedding values, n - 1 lines "a b distance size",
then one line of n labels.
"""
import numpy as np
from scipy.cluster.hierarchy import linkage

CASES = [
    # name, n, d, true clusters, noise, num_speakers, max_speakers, threshold, seed
    ("ahc_small_3", 12, 16, 3, 0.35, -1, 15, 0.4, 1),
    ("ahc_39_4", 39, 32, 4, 0.45, -1, 15, 0.4, 2),
    ("ahc_30_noisy", 30, 24, 5, 0.9, -1, 15, 0.4, 3),
    ("ahc_25_fixed_3", 25, 16, 4, 0.5, 3, 15, 0.4, 4),
    ("ahc_36_max_4", 36, 16, 8, 0.3, -1, 4, 0.4, 5),
    ("ahc_150_6", 150, 48, 6, 0.6, -1, 15, 0.4, 6),
]


def unit(v):
    return (v / np.linalg.norm(v, axis=-1, keepdims=True)).astype(np.float32)


def sequential_dots(x):
    """f32 dot products of all pairs i < j, summed in coordinate order."""
    n, d = x.shape
    i, j = np.triu_indices(n, k=1)
    acc = np.zeros(len(i), dtype=np.float32)
    for k in range(d):
        acc = (acc + x[i, k] * x[j, k]).astype(np.float32)
    return acc


def cut(z, n, merges):
    ids = list(range(n + merges))
    for s in range(merges - 1, -1, -1):
        ids[int(z[s, 0])] = ids[n + s]
        ids[int(z[s, 1])] = ids[n + s]
    return ids[:n]


def main():
    for name, n, d, k, noise, num_speakers, max_speakers, threshold, seed in CASES:
        rng = np.random.default_rng(seed)
        centres = unit(rng.standard_normal((k, d)))
        member = rng.integers(0, k, size=n)
        x = unit(centres[member] + noise * rng.standard_normal((n, d)) / np.sqrt(d) * 2)
        dots = sequential_dots(x)
        dist = (np.float32(1) - np.clip(dots, np.float32(-1), np.float32(1))).astype(np.float32)
        z = linkage(dist.astype(np.float64), method="average")
        if num_speakers >= 0:
            merges = max(n - max(num_speakers, 1), 0)
        else:
            limit = np.float32(1) - np.float32(threshold)
            leading = 0
            while leading < n - 1 and np.float32(z[leading, 2]) <= limit:
                leading += 1
            merges = max(leading, max(n - max(max_speakers, 1), 0))
        labels = cut(z, n, merges)
        with open(f"{name}.txt", "w") as f:
            f.write(f"{n} {d} {num_speakers} {max_speakers} {threshold}\n")
            for row in x:
                f.write(" ".join(f"{v:.9g}" for v in row) + "\n")
            for a, b, dis, size in z:
                f.write(f"{int(a)} {int(b)} {dis:.17g} {int(size)}\n")
            f.write(" ".join(str(v) for v in labels) + "\n")
        print(name, "clusters after cut:", len(set(labels)))


if __name__ == "__main__":
    main()
