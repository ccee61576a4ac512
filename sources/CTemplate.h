#pragma once
// In: MSG_TEXT "init", MSG_RESET.
// Out: nothing.
#include "engine/core/CGraphNode.h"

#include <atomic>

// The skeleton of a graph node: it takes "init" and MSG_RESET, keeps one flag and emits nothing.
class CTemplate : public CGraphNode {
public:
    CTemplate() = default;
    ~CTemplate() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "Template node"; }

    bool IsInitialised() const { return initialised; }

private:
    std::atomic<bool> initialised{false};
};
