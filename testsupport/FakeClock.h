#pragma once
#include "testsupport/ManualClock.h"

// The process clock of a test with the default options: time moves only when the test says so
// (or a sleep moves it), and local time is whatever the test sets.
using FakeClock = ManualClock;
