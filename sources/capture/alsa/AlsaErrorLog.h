#pragma once

// ALSA's library writes its errors to stderr by itself ("ALSA lib ..."), on a machine without a
// sound card at every enumeration. Routes them, once for the process, to our log instead.
// Idempotent and thread-safe; called before ALSA is first used.
void RouteAlsaErrorsToLog();
