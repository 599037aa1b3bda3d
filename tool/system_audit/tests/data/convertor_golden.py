#!/usr/bin/env python3
"""Writes convertor_golden.tsv: FILETIMEs with their Unix times and date texts,
and byte strings with their Base64 forms, computed with Python's own datetime
and base64 modules (not with the convertor under test).

Rows:
  time <filetime> <unix seconds> <unix milliseconds> <text> <precise text>
  base64 <hex bytes> <limit or "all"> <base64>
"""
import base64
import datetime

EPOCH = 116444736000000000
TICKS_PER_DAY = 864000000000
CYCLE_DAYS = 146097  # days in 400 Gregorian years


def date_texts(ft):
    if ft >= 1 << 63:  # no calendar date: the convertor writes zeros
        return "0000-00-00T00:00:00Z", "0000-00-00T00:00:00.000000000Z"
    days, rest = divmod(ft, TICKS_PER_DAY)
    cycles = 0
    while days >= (datetime.date(9999, 12, 31) - datetime.date(1601, 1, 1)).days:
        days -= CYCLE_DAYS
        cycles += 1
    start = datetime.datetime(1601, 1, 1) + datetime.timedelta(days=days, microseconds=rest // 10)
    year = start.year + 400 * cycles
    base = "%04d-%02d-%02dT%02d:%02d:%02d" % (year, start.month, start.day, start.hour,
                                              start.minute, start.second)
    return base + "Z", base + ".%09dZ" % ((ft % 10000000) * 100)


def filetime_of(dt):
    delta = dt - datetime.datetime(1601, 1, 1)
    return (delta.days * 86400 + delta.seconds) * 10000000 + delta.microseconds * 10


times = [
    0,
    1,
    filetime_of(datetime.datetime(1601, 1, 1, 0, 0, 1)),
    filetime_of(datetime.datetime(1969, 12, 31, 23, 59, 59)),
    filetime_of(datetime.datetime(1969, 12, 31, 23, 59, 59)) + 5000000,
    EPOCH - 1,
    EPOCH,
    EPOCH + 1,
    EPOCH + 12345678,
    filetime_of(datetime.datetime(2020, 1, 2, 3, 4, 5)),
    filetime_of(datetime.datetime(2020, 2, 29, 23, 59, 59, 999999)) + 9,
    0x7FFFFFFFFFFFFFFF,  # 30828-09-14T02:48:05.4775807Z
    1 << 63,
    0xFFFFFFFFFFFFFFFF,
]

rows = []
for ft in times:
    seconds = 0 if ft == 0 else (ft - EPOCH) // 10000000
    milliseconds = 0 if ft == 0 else (ft - EPOCH) // 10000
    text, precise = date_texts(ft)
    rows.append("time\t%d\t%d\t%d\t%s\t%s" % (ft, seconds, milliseconds, text, precise))

samples = [b"", b"a", b"ab", b"abc", b"abcd", bytes(range(256)), b"\xff\xfe\xfd" * 50]
for data in samples:
    for limit in (None, 0, 1, 2, 3, 100):
        chosen = data if limit is None else data[:limit]
        rows.append("base64\t%s\t%s\t%s" % (data.hex(), "all" if limit is None else limit,
                                           base64.b64encode(chosen).decode()))

with open("convertor_golden.tsv", "w") as out:
    out.write("\n".join(rows) + "\n")
