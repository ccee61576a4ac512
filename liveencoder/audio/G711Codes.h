#pragma once
#include <cstdint>

// ITU-T G.711 codes of 16-bit samples by arithmetic: segment ends 255, 511, ..., 32767; a sample
// beyond the last segment gives the largest code of its sign.
uint8_t G711ALawCode(int16_t sample);
uint8_t G711ULawCode(int16_t sample);
