"""Where a time-tag stream lost data, as each Python consumer learns it:
enable's and enable_arrays' loss_callback, read(with_losses=True). Every
loss stands where records are missing, its span holds every record the
board sent that did not come, and the losses arrive in order with the
records; a clean stream reports none."""

import threading

import numpy as np
import pytest

import pylibqel as q
from conftest import ANSWER_TIMEOUT, wait_until
from test_ttm import short_ttm_timings, stop, ttm  # noqa: F401 (fixtures)
from test_ttm_buffered import some_tags, tuples

T = q.TTMModule


class Consumer:
    """Records and losses of one acquisition, from either kind of callback,
    with the order of the calls checked: a loss call comes before the
    records it stands among."""

    def __init__(self, arrays):
        self.arrays = arrays
        self.records = []
        self.losses = []
        self.loss_calls = 0
        self.in_order = True
        self.threads = set()
        self.lock = threading.Lock()

    def on_records(self, chunk):
        with self.lock:
            self.threads.add(threading.get_ident())
            if self.arrays:
                self.records.extend(tuples(chunk))
            else:
                self.records.extend((m.channel, int(m.edge), m.timestamp) for m in chunk)

    def on_losses(self, losses):
        with self.lock:
            self.threads.add(threading.get_ident())
            assert losses.dtype == T.loss_dtype
            self.loss_calls += 1
            if len(losses) == 0:
                self.in_order = False
            for loss in losses:
                if int(loss["index"]) < len(self.records):
                    self.in_order = False
                self.losses.append(loss.copy())


def in_span(loss, t):
    return (not loss["has_from"] or int(loss["from"]) <= t) and (not loss["has_to"] or t <= int(loss["to"]))


def check_every_loss_placed(have, losses, sent):
    """have: the board's records in order with some missing; wherever some
    are missing (before have[h] or after the last) a loss stands at index h,
    and the missing ones lie in the span of a loss placed there."""
    indexes = [int(l["index"]) for l in losses]
    assert indexes == sorted(indexes)
    assert not indexes or indexes[-1] <= len(have)
    s = 0
    for h in range(len(have) + 1):
        missing = []
        if h < len(have):
            while s < len(sent) and sent[s] != have[h]:
                missing.append(sent[s][2])
                s += 1
            assert s < len(sent), f"record {h} is not the board's"
            s += 1
        else:
            missing = [r[2] for r in sent[s:]]
        if not missing:
            continue
        here = [l for l in losses if int(l["index"]) == h]
        assert here, f"{len(missing)} record(s) missing before {h} with no loss placed there"
        for t in missing:
            assert any(in_span(l, t) for l in here), f"the record at {t} (missing before {h}) is in no span"


def test_the_loss_dtype_and_its_kinds():
    dt = T.loss_dtype
    assert dt.names == ("kind", "index", "count", "has_from", "has_to", "from", "to")
    assert dt.itemsize == 48
    assert [dt[n] for n in dt.names] == [np.dtype(np.uint8), np.dtype(np.uint64), np.dtype(np.uint64),
                                         np.dtype(np.bool_), np.dtype(np.bool_), np.dtype(np.uint64),
                                         np.dtype(np.uint64)]
    assert (T.LOSS_REJECTED_FRAME, T.LOSS_SKIPPED_WORDS, T.LOSS_HOST_DROP, T.LOSS_SINK_DROP) == (0, 1, 2, 3)
    assert "loss_callback" in T.enable.__doc__ and "loss_callback" in T.enable_arrays.__doc__
    assert "with_losses" in T.read.__doc__


@pytest.mark.parametrize("mode", ["enable", "enable_arrays"])
@pytest.mark.parametrize("fault", ["clean", "bad_crc"])
def test_each_loss_comes_in_order_with_the_records_and_its_span(ttm, mode, fault):
    # Packets of at most 100 words: the 5000 tags waited for span more than
    # 30 packets, so the damaged one has gone out before the stop.
    ttm.board.ttm_set_stream(rate=100000, event_channels=[1, 2, 3], max_packet_words=100)
    if fault == "bad_crc":
        ttm.board.ttm_set_faults(bad_crc_packet=30)
    c = Consumer(arrays=mode == "enable_arrays")
    getattr(ttm.m, mode)(c.on_records, loss_callback=c.on_losses)
    assert ttm.board.ttm_wait_sent(5000, ANSWER_TIMEOUT)
    stop(ttm.m)
    sent = [tuple(t) for t in ttm.board.ttm_sent()]
    state = ttm.m.get_acquisition_state()
    assert c.in_order
    assert len(c.threads) == 1  # records and losses on the same thread
    if fault == "clean":
        assert c.records == sent
        assert c.losses == [] and c.loss_calls == 0 and not state.incomplete
        return
    assert state.stream_gaps >= 1
    assert c.losses, "a rejected frame that was not placed"
    assert any(int(l["kind"]) == T.LOSS_REJECTED_FRAME for l in c.losses)
    assert all(int(l["kind"]) != T.LOSS_SINK_DROP for l in c.losses)
    check_every_loss_placed(c.records, c.losses, sent)


def test_a_slow_array_callable_learns_its_own_drops_at_their_place(ttm):
    ttm.m.set_queue_limit(4096 * 16)
    ttm.board.ttm_set_stream(rate=200000, event_channels=[1, 2, 3])
    c = Consumer(arrays=True)

    def slow(records):
        threading.Event().wait(0.05)
        c.on_records(records)

    ttm.m.enable_arrays(slow, loss_callback=c.on_losses)
    assert ttm.board.ttm_wait_sent(10000, ANSWER_TIMEOUT)
    stop(ttm.m)
    sent = [tuple(t) for t in ttm.board.ttm_sent()]
    dropped = ttm.m.get_acquisition_state().sink_lost["arrays"]
    assert dropped > 0
    assert c.in_order
    assert all(int(l["kind"]) == T.LOSS_SINK_DROP for l in c.losses)
    assert sum(int(l["count"]) for l in c.losses) == dropped
    check_every_loss_placed(c.records, c.losses, sent)


def test_a_full_buffer_places_its_drops_among_the_records_read(ttm):
    ttm.board.ttm_set_stream(rate=0, max_packet_words=50)
    tags = some_tags(600)
    ttm.m.enable_buffered(100)
    ttm.inject(tags[:250])
    assert wait_until(lambda: ttm.m.get_acquisition_state().buffer_lost == 150)
    # The drop waits for the record after it.
    records, losses = ttm.m.read(0, with_losses=True)
    assert tuples(records) == tags[:100] and len(losses) == 0
    ttm.inject(tags[250:300])
    assert wait_until(lambda: ttm.m.captured_events() == 300 and ttm.m.queue_size() == 0)
    records, losses = ttm.m.read(0.0, with_losses=True)
    assert tuples(records) == tags[250:300]
    assert losses.dtype == T.loss_dtype and len(losses) == 1
    (l,) = losses
    assert (int(l["kind"]), int(l["index"]), int(l["count"])) == (T.LOSS_SINK_DROP, 100, 150)
    assert (bool(l["has_from"]), int(l["from"]), bool(l["has_to"]), int(l["to"])) == (
        True, tags[99][2], True, tags[250][2])
    # At the end of the stream: open.
    ttm.inject(tags[300:600])
    stop(ttm.m)
    records, losses = ttm.m.read(with_losses=True)
    assert tuples(records) == tags[300:400]
    assert [(int(l["index"]), int(l["count"]), bool(l["has_from"]), int(l["from"]), bool(l["has_to"]))
            for l in losses] == [(250, 200, True, tags[399][2], False)]
    records, losses = ttm.m.read(with_losses=True)
    assert len(records) == 0 and len(losses) == 0


def test_a_clean_buffered_stream_reads_no_loss_and_plain_reads_are_unchanged(ttm):
    ttm.board.ttm_set_stream(rate=0, max_packet_words=50)
    tags = some_tags(300)
    ttm.m.enable_buffered(10**6)
    ttm.inject(tags)
    stop(ttm.m)
    got = ttm.m.read(0, with_losses=True)
    assert isinstance(got, tuple) and len(got) == 2
    records, losses = got
    assert tuples(records) == tags and len(losses) == 0
    assert isinstance(ttm.m.read(0), np.ndarray)
