#!/usr/bin/env python3
"""When the agents of a fleet come back after a gateway restart, by the agent's own rules.

An agent dials only when it has something to send: at a collection, or at an attempt of its
cached retry (a round every retry interval, attempts 1, 2, 3... s apart, rounds never overlap,
a round only once something is cached); and never before a random delay below the reconnect
jitter after the lost connection or a failed dial. The retry's ticks get a random phase per
process when the reconnect jitter is on, else they come one retry interval after the start.
Collections after the first are shifted by one random offset below send.jitter per process.

Prints p10 / p50 / p90 / last seconds back after the restart and the most reconnections in one
100 ms slot (mean, min and max over the runs, the outage falling at a random point of the
interval). The figures in docs/fleet.md come from the defaults below:

    tests/fleet/reconnect_simulation.py
"""
import argparse
import math
import random


def back_after_restart(rnd, a, down, up):
    start = rnd.random() * a.start_spread
    offset = rnd.random() * a.send_jitter
    retry_phase = rnd.random() * a.retry if a.reconnect_jitter > 0 else a.retry
    delay = lambda: rnd.random() * a.reconnect_jitter
    collect = start + a.interval + offset
    while collect < down:
        collect += a.interval
    retry = start + retry_phase
    while retry < down:
        retry += a.retry
    not_before = down + delay()
    cached = False
    attempt_at, attempts = None, 0
    while True:
        t = min(collect, retry, attempt_at if attempt_at is not None else math.inf)
        if t == collect:
            collect += a.interval
            cached, by_retry = True, False
        elif t == retry:
            retry += a.retry
            if attempt_at is None and cached:
                attempt_at, attempts = t, 0
            continue
        else:
            by_retry = True
        if t >= not_before:
            if t >= up:
                return t - up
            not_before = t + delay()
        if by_retry:
            attempts += 1
            attempt_at = t + attempts if attempts < a.attempts else None


def run(a, seed):
    rnd = random.Random(seed)
    down = 5 * a.interval + rnd.random() * a.interval
    back = sorted(back_after_restart(rnd, a, down, down + a.outage) for _ in range(a.agents))
    pct = lambda p: back[max(1, math.ceil(p * len(back))) - 1]
    slots = {}
    for t in back:
        slots[int(t * 10)] = slots.get(int(t * 10), 0) + 1
    return pct(0.1), pct(0.5), pct(0.9), back[-1], max(slots.values())


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agents", type=int, default=10000)
    p.add_argument("--interval", type=float, default=30, help="send.interval, s")
    p.add_argument("--retry", type=float, default=30, help="cache.retry_interval_seconds")
    p.add_argument("--attempts", type=int, default=10, help="cache.max_retry_attempts")
    p.add_argument("--outage", type=float, default=10, help="s the gateway is away")
    p.add_argument("--start-spread", type=float, default=1, help="s over which the fleet started")
    p.add_argument("--runs", type=int, default=10)
    p.add_argument("--settings", default="0:0,5:0,5:30",
                   help="reconnect_jitter:send.jitter pairs in s, comma-separated")
    a = p.parse_args()
    for pair in a.settings.split(","):
        a.reconnect_jitter, a.send_jitter = (float(x) for x in pair.split(":"))
        r = [run(a, seed) for seed in range(a.runs)]
        mean = [sum(x[i] for x in r) / len(r) for i in range(5)]
        peaks = [x[4] for x in r]
        print(f"reconnect_jitter {a.reconnect_jitter:g}s send.jitter {a.send_jitter:g}s: "
              f"p10 {mean[0]:.2f} p50 {mean[1]:.2f} p90 {mean[2]:.2f} last {mean[3]:.2f} s, "
              f"per 100 ms at most {mean[4]:.0f} (runs: {min(peaks)} to {max(peaks)})")


if __name__ == "__main__":
    main()
