#pragma once

#include "encoding/kelbo/KBOR_Codec.h"

// Kelbo video codec Q30: 16 luma levels.
class KBOR_Q30_29 : public KBOR_Codec {
public:
    KBOR_Q30_29();
};
