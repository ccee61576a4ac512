#include "encoding/kelbo/KBOR_Q30_29.h"

namespace {
const KBOR_Variant kQ30 = {
    "Kelbo Video Encoder Q30, version 2.9",
    32,
    /*lumaShift*/ 4,
    /*flatLengthBits*/ 4,
    /*penaltyDivisor*/ 8,
    /*choiceBitsPer64*/ 8,
    /*choicePercent*/ 110,
    /*levelTerm*/ true,
    /*adaptiveChroma*/ false,
    /*limitLevels*/ false,
};
}  // namespace

KBOR_Q30_29::KBOR_Q30_29() : KBOR_Codec(kQ30) {}
