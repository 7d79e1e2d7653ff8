"""The nohla walker's two networks as plain numpy products, for comparison with the C++ policy
tick (BM_WalkerPolicyTick): actor 321-512-256-128-23 and encoder 3600-256-128-4, ELU between
layers, float32, one row. One BLAS thread, as the control loop runs.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/control_models/numpy_policy_passes.py

Prints the median time of one pass of both networks over several repetitions.
"""

import os

for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402


def mlp(rng, sizes):
    return [
        (
            (rng.standard_normal((n_out, n_in)) / np.sqrt(n_in)).astype(np.float32),
            np.zeros(n_out, dtype=np.float32),
        )
        for n_in, n_out in zip(sizes[:-1], sizes[1:])
    ]


def forward(layers, x):
    for k, (w, b) in enumerate(layers):
        x = w @ x + b
        if k + 1 < len(layers):
            x = np.where(x > 0, x, np.expm1(x))
    return x


def main():
    rng = np.random.default_rng(3)
    actor = mlp(rng, [321, 512, 256, 128, 23])
    encoder = mlp(rng, [3600, 256, 128, 4])
    obs = rng.standard_normal(321).astype(np.float32)
    window = rng.standard_normal(3600).astype(np.float32)
    medians = []
    for _ in range(7):
        times = []
        for _ in range(500):
            t0 = time.perf_counter()
            forward(encoder, window)
            forward(actor, obs)
            times.append(time.perf_counter() - t0)
        medians.append(statistics.median(times))
    print(f"numpy actor+encoder pass: median {statistics.median(medians) * 1e6:.1f} us")


if __name__ == "__main__":
    main()
