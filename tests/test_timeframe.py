"""Timeframe: text form, unit counts and durations."""

import datetime as dt

import pytest

import tarvo_core as tc

TF = tc.Timeframe
UNITS = ["Years", "Months", "Weeks", "Days", "Hours", "Minutes", "Seconds", "Ticks", "Ranges"]
COUNTS = ["years", "months", "weeks", "days", "hours", "minutes", "seconds", "ticks", "ranges"]
DAY = 86_400


def counts(tf):
    return {name: getattr(tf, name) for name in COUNTS if getattr(tf, name) is not None}


@pytest.mark.parametrize("text", ["1Y", "3M", "2W", "1D", "4h", "15m", "30s", "100T", "10R", "0s", "?"])
def test_text_round_trip(text):
    assert str(TF.from_str(text)) == text


@pytest.mark.parametrize("text, expected", [
    ("15m", "Minutes(15)"),
    ("1M", "Months(1)"),
    ("05D", "Days(5)"),
    ("0005D", "Days(5)"),
    ("0s", "Seconds(0)"),
    ("D1", "Days(1)"),  # digits and letter interleave
    ("1D0", "Days(10)"),
    (f"{2**64 - 1}m", f"Minutes({2**64 - 1})"),
    # Unknown: empty, "?", bad letters, blanks, signs, two letters, no count, count out of range
    ("", "Unknown"), ("?", "Unknown"), ("1d", "Unknown"), ("1H", "Unknown"), ("1S", "Unknown"), ("1w", "Unknown"),
    ("1y", "Unknown"), ("m", "Unknown"), ("D", "Unknown"), ("1 m", "Unknown"), ("1 D", "Unknown"), (" 1m", "Unknown"),
    ("+3h", "Unknown"), ("-3h", "Unknown"), ("1mm", "Unknown"), ("1?", "Unknown"), ("??", "Unknown"),
    (f"{2**64}m", "Unknown"), ("1m\x00", "Unknown"), ("1.5h", "Unknown"),
    # Other numeric characters count as digits but are not decimal digits: the count is rejected.
    ("\u00b2m", "Unknown"),       # superscript two (No)
    ("1\u00bdh", "Unknown"),      # vulgar fraction one half (No)
    ("\u0663h", "Unknown"),       # Arabic-Indic digit three (Nd)
    ("\uff11D", "Unknown"),       # fullwidth digit one (Nd)
    ("\u216bm", "Unknown"),       # Roman numeral twelve (Nl)
    ("\U0001d7d9m", "Unknown"),   # mathematical double-struck digit one (Nd, outside the BMP)
    # A unit must be one ASCII letter of the table.
    ("1\u00e9", "Unknown"), ("1\u041c", "Unknown"), ("1\ud800", "Unknown"),
])
def test_parse(text, expected):
    assert repr(TF.from_str(text)) == expected


def test_parse_unknown_is_unknown():
    tf = TF.from_str("?")
    assert tf.unknown is True and counts(tf) == {}


@pytest.mark.parametrize("unit, letter, prop", list(zip(UNITS, "YMWDhmsTR", COUNTS)))
@pytest.mark.parametrize("count", [0, 7, 2**64 - 1])
def test_static_constructors(unit, letter, prop, count):
    tf = getattr(TF, unit)(count)
    assert str(tf) == f"{count}{letter}"
    assert repr(tf) == f"{unit}({count})"
    assert counts(tf) == {prop: count}
    assert tf.unknown is False


def test_unknown():
    tf = TF.Unknown()
    assert (str(tf), repr(tf), tf.unknown, counts(tf)) == ("?", "Unknown", True, {})


@pytest.mark.parametrize("tf, expected", [
    (TF.Years(1), dt.timedelta(days=365)),
    (TF.Years(4), dt.timedelta(days=4 * 365)),
    (TF.Months(1), dt.timedelta(days=30)),
    (TF.Months(12), dt.timedelta(days=360)),
    (TF.Weeks(2), dt.timedelta(days=14)),
    (TF.Days(3), dt.timedelta(days=3)),
    (TF.Hours(25), dt.timedelta(days=1, hours=1)),
    (TF.Minutes(90), dt.timedelta(minutes=90)),
    (TF.Seconds(59), dt.timedelta(seconds=59)),
    (TF.Seconds(0), dt.timedelta(0)),
    (TF.Days(999_999_999), dt.timedelta(days=999_999_999)),
    (TF.Seconds(999_999_999 * DAY + DAY - 1), dt.timedelta.max - dt.timedelta(microseconds=999_999)),
])
def test_duration(tf, expected):
    assert tf.duration == expected


@pytest.mark.parametrize("tf", [TF.Ticks(5), TF.Ticks(0), TF.Ranges(1), TF.Unknown()])
def test_duration_of_counts_of_bars(tf):
    with pytest.raises(ValueError, match=r"^Invalid timeframe$"):
        tf.duration


@pytest.mark.parametrize("tf", [
    TF.Days(1_000_000_000),                  # past Python's timedelta
    TF.Seconds(999_999_999 * DAY + DAY),
    TF.Years(10**8),
    TF.Seconds(2**63),                       # past the native duration range
    TF.Seconds(2**64 - 1),
    TF.Years(2**64 - 1),
    TF.Weeks(2**63 // 604_800 + 1),          # the product itself overflows 64 bits
])
def test_duration_overflow(tf):
    with pytest.raises(OverflowError, match=rf"^timeframe {tf} is too long to express as a duration$"):
        tf.duration


@pytest.mark.parametrize("duration, expected", [
    (dt.timedelta(days=7), "Weeks(1)"),
    (dt.timedelta(days=29), "Weeks(4)"),
    (dt.timedelta(days=30), "Months(1)"),
    (dt.timedelta(seconds=59), "Seconds(59)"),
    (dt.timedelta(minutes=90), "Hours(1)"),
    (dt.timedelta(hours=36), "Days(1)"),
    (dt.timedelta(days=13), "Weeks(1)"),
    (dt.timedelta(days=45), "Months(1)"),
    (dt.timedelta(days=364), "Months(12)"),
    (dt.timedelta(days=365), "Years(1)"),
    (dt.timedelta(days=400), "Years(1)"),
    (dt.timedelta(seconds=1.5), "Seconds(1)"),
    (dt.timedelta(seconds=1), "Seconds(1)"),
    (dt.timedelta(seconds=60), "Minutes(1)"),
    (dt.timedelta(hours=1, microseconds=-1), "Minutes(59)"),
    (dt.timedelta.max, f"Years({(999_999_999 * DAY + DAY - 1) // 31_536_000})"),
])
def test_from_duration(duration, expected):
    assert repr(TF.from_duration(duration)) == expected


@pytest.mark.parametrize("duration", [
    dt.timedelta(0),
    dt.timedelta(microseconds=1),
    dt.timedelta(microseconds=999_999),
    dt.timedelta(seconds=-0.5),   # truncates toward zero, to 0
    dt.timedelta(microseconds=-1),
    dt.timedelta(days=-1),
    dt.timedelta.min,
])
def test_from_duration_invalid(duration):
    with pytest.raises(ValueError, match=r"^Invalid duration$"):
        TF.from_duration(duration)


@pytest.mark.parametrize("tf, back", [
    (TF.Seconds(59), "Seconds(59)"), (TF.Minutes(59), "Minutes(59)"), (TF.Hours(23), "Hours(23)"),
    (TF.Days(6), "Days(6)"), (TF.Weeks(4), "Weeks(4)"), (TF.Months(12), "Months(12)"), (TF.Years(7), "Years(7)"),
    # beyond those counts the coarser unit takes over
    (TF.Seconds(60), "Minutes(1)"), (TF.Hours(24), "Days(1)"), (TF.Days(7), "Weeks(1)"),
    (TF.Weeks(5), "Months(1)"), (TF.Months(13), "Years(1)"),
])
def test_duration_and_back(tf, back):
    assert repr(TF.from_duration(tf.duration)) == back
