#pragma once

#include "encoding/kelbo/KBOR_Codec.h"

// Kelbo video codec Q40: 32 luma levels, wider symbol alphabets and per-block chroma limits.
class KBOR_Q40_11 : public KBOR_Codec {
public:
    KBOR_Q40_11();
};
