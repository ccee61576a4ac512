#include "encoding/kelbo/KBOR_Q40_11.h"

namespace {
const KBOR_Variant kQ40 = {
    "Kelbo Video Encoder Q40, version 1.1",
    48,
    /*lumaShift*/ 3,
    /*flatLengthBits*/ 5,
    /*penaltyDivisor*/ 16,
    /*choiceBitsPer64*/ 10,
    /*choicePercent*/ 130,
    /*levelTerm*/ false,
    /*adaptiveChroma*/ true,
    /*limitLevels*/ true,
};
}  // namespace

KBOR_Q40_11::KBOR_Q40_11() : KBOR_Codec(kQ40) {}
