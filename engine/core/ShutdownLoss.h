#pragma once
#include <cstdint>

// What the program could not deliver while it shut down (an upload's last chunks), counted
// process-wide, so that the exit code can say the shutdown lost data.
void NoteShutdownLoss(int64_t count);
int64_t ShutdownLossCount();
// The orderly shutdown has begun: from now on what cannot be delivered is a loss of the shutdown.
void NoteShutdownBegun();
bool ShutdownBegun();
// Forgets the count and the start (for tests that shut down more than one controller).
void ResetShutdownLoss();

// The headless program's exit code after an orderly shutdown that lost data.
constexpr int kExitShutdownLostData = 3;
