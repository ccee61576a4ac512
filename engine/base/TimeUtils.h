#pragma once
#include <cstdint>
#include <utility>

// System time as a FILETIME count: 100 ns units since 1601-01-01 UTC.
int64_t GetSystemTime64();

// Local time as {day of month x 86400 + h x 3600 + m x 60 + s, milliseconds x 1000}.
std::pair<int32_t, int32_t> GetMonthClock();
