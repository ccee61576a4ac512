#pragma once
#include <cstdint>

// The receiver interface of the tuner dialog; nothing calls it.
class LCallBackReciever {
public:
    virtual ~LCallBackReciever() = default;
    virtual int LBufferCB(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6);
};
