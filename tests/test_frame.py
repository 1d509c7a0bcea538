"""from_frame: stores from conventional Open/High/Low/Close/Volume frames."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import tarvo
import tarvo_core as tc
from conftest import utc

NAN = float("nan")


def daily_frame(n=3, start="2024-01-01", tz="UTC", **renames):
    index = pd.date_range(start, periods=n, freq="D", tz=tz)
    df = pd.DataFrame({"Open": np.arange(n) + 10.0, "High": np.arange(n) + 12.0, "Low": np.arange(n) + 9.0,
                       "Close": np.arange(n) + 11.0, "Volume": np.arange(n) + 100.0}, index=index)
    return df.rename(columns=renames)


def test_index_times_and_close_times_from_the_next_open():
    store = tarvo.from_frame(daily_frame())
    assert [b.open_time for b in store.bars] == [utc(2024, 1, 1), utc(2024, 1, 2), utc(2024, 1, 3)]
    # Without a timeframe the daily spacing gives one: the last bar closes a day after it opens.
    assert [b.close_time for b in store.bars] == [utc(2024, 1, 2), utc(2024, 1, 3), utc(2024, 1, 4)]
    assert store.open == [10.0, 11.0, 12.0] and store.high == [12.0, 13.0, 14.0]
    assert store.low == [9.0, 10.0, 11.0] and store.close == [11.0, 12.0, 13.0]
    assert store.volume == [100.0, 101.0, 102.0]
    assert str(store.timeframe) == "1D"


@pytest.mark.parametrize("timeframe, last_close", [
    ("1D", utc(2024, 1, 4)),
    (tc.Timeframe.Hours(6), utc(2024, 1, 3, 6)),
    (tc.Timeframe.Months(1), utc(2024, 2, 3)),
])
def test_timeframe_closes_the_last_bar_and_becomes_the_stores(timeframe, last_close):
    store = tarvo.from_frame(daily_frame(), timeframe=timeframe)
    assert store[-1].close_time == last_close
    assert str(store.timeframe) == str(tc.Timeframe.from_str(timeframe) if isinstance(timeframe, str) else timeframe)


@pytest.mark.parametrize("column", ["open_time", "Time", "DATE"])
def test_time_column_when_the_index_has_no_times(column):
    df = daily_frame().reset_index(drop=False).rename(columns={"index": column})
    store = tarvo.from_frame(df)
    assert store[0].open_time == utc(2024, 1, 1) and store[1].close_time == utc(2024, 1, 3)


def test_lower_case_columns_zoned_times_and_missing_volume():
    df = daily_frame(2, tz="Europe/Berlin").rename(columns=str.lower).drop(columns="volume")
    store = tarvo.from_frame(df)
    assert store[0].open_time == utc(2023, 12, 31, 23)
    assert np.isnan(store.volume).all()


def test_naive_times_are_refused_unless_read_as_utc():
    df = daily_frame(tz=None)
    with pytest.raises(ValueError, match="naive_utc=True"):
        tarvo.from_frame(df)
    assert tarvo.from_frame(df, naive_utc=True)[0].open_time == utc(2024, 1, 1)


@pytest.mark.parametrize("df, error, text", [
    (daily_frame().drop(columns="Low"), ValueError, "'low'"),
    (daily_frame().reset_index(drop=True), ValueError, "DatetimeIndex"),
    (daily_frame().iloc[::-1], ValueError, "strictly increasing"),
    (daily_frame().reset_index(drop=True).assign(time=[1.7e9, 1.7e9 + 86400, 1.7e9 + 172800]), ValueError,
     "are numbers"),
    (daily_frame(), ValueError, "unknown timeframe"),
    ({"open": [1.0]}, TypeError, "DataFrame"),
])
def test_bad_frames_name_the_problem(df, error, text):
    kwargs = {"timeframe": "fortnight"} if text == "unknown timeframe" else {}
    with pytest.raises(error, match=text):
        tarvo.from_frame(df, **kwargs)


def test_empty_frame_gives_an_empty_store():
    assert len(tarvo.from_frame(daily_frame(0), timeframe="1D")) == 0


def test_weekly_calendar_resample_equals_pandas():
    rng = np.random.default_rng(3)
    n = 45  # from a Wednesday, so the first and last weeks are partial
    close = 100 + rng.normal(0, 1, n).cumsum()
    df = pd.DataFrame({"Open": close + rng.normal(0, 0.3, n), "High": close + 2, "Low": close - 2, "Close": close,
                       "Volume": rng.uniform(1, 10, n)}, index=pd.date_range("2024-01-03", periods=n, freq="D", tz="UTC"))
    weekly = tarvo.from_frame(df, timeframe="1D").resample(tc.Timeframe.Weeks(1), True)
    expected = df.resample("W-MON", closed="left", label="left").agg(
        {"Open": "first", "High": "max", "Low": "min", "Close": "last", "Volume": "sum"})
    assert [b.open_time for b in weekly.bars] == [t.to_pydatetime() for t in expected.index]
    for ours, theirs in [("open", "Open"), ("high", "High"), ("low", "Low"), ("close", "Close")]:
        assert getattr(weekly, ours) == expected[theirs].tolist()
    np.testing.assert_allclose(weekly.volume, expected["Volume"], rtol=1e-12)
