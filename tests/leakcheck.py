"""Repeats a call and checks that memory stays flat: Python's allocated blocks, the bytes the
native heap has handed out (C++ `new` included), and the resident set."""

import ctypes
import gc
import os
import sys

_process = ctypes.CDLL(None)


def _sanitizer_counter():
    # Under AddressSanitizer its allocator serves every malloc; it counts live bytes itself.
    try:
        counter = _process.__sanitizer_get_current_allocated_bytes
    except AttributeError:
        return None
    counter.restype = ctypes.c_size_t
    return counter


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _glibc_counter():
    try:
        mallinfo2 = _process.mallinfo2
    except AttributeError:
        return None
    mallinfo2.restype = _MallInfo2

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


SANITIZED = _sanitizer_counter() is not None
_heap_in_use = _sanitizer_counter() or _glibc_counter() or (lambda: 0)


def rss():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        return 0


def _measure(generation):
    gc.collect(generation)
    return sys.getallocatedblocks(), _heap_in_use(), rss()


def assert_flat(call, rounds=300, warmup=30, blocks_per_call=0.2, heap_slack=8 * 1024, rss_slack=4 << 20,
                generation=0):
    """Runs `call` `warmup` times, then `rounds` times more in four windows, and fails if every
    window kept memory: more than `blocks_per_call` Python blocks per call, `heap_slack` native
    bytes, or `rss_slack` of resident memory. The collector is paused while the calls run and
    collects `generation` between windows: the young one holds all their garbage, unless their
    cycles reach into old objects (pandas' do; they need 2, a full collection). A leak grows in each window; the interpreter's one-off
    growth (caches, free lists) does not. The sanitizer's quarantine holds freed memory back, so
    the resident set is not checked under it."""
    window = max(1, rounds // 4)
    growth = []
    enabled = gc.isenabled()
    gc.disable()  # a full collection in a big test process costs more than the calls
    try:
        for _ in range(warmup):
            call()
        before = _measure(generation)
        for _ in range(4):
            for _ in range(window):
                call()
            after = _measure(generation)
            growth.append([a - b for a, b in zip(after, before)])
            before = after
    finally:
        if enabled:
            gc.enable()
    blocks, heap, resident = (min(g[i] for g in growth) for i in range(3))
    assert blocks <= window * blocks_per_call, f"{blocks} Python blocks kept in each window of {window} calls"
    assert heap <= heap_slack, f"{heap} native bytes kept in each window of {window} calls"
    if not SANITIZED:
        assert resident <= rss_slack, f"{resident} bytes of resident memory kept in each window of {window} calls"
