#pragma once
#include "engine/core/CMessageReceiverBase.h"

#include <string>
#include <vector>

// A receiver in a processing graph: its id, at most 16 inputs and 16 outputs, and the routes.
// Links are made and removed only by the graph.
class CGraphNode : public CMessageReceiverBase {
public:
    static constexpr int kMaxLinks = 16;

    CGraphNode() = default;
    ~CGraphNode() override;

    // Carries out the route depth first, then queues for this node. Always 0.
    int PostMessage(CMessage msg) override;
    virtual const char* GetName() = 0;
    // "name [id]", as the node's other lines give it.
    std::string ReceiverName() override;

    int AddInput(CGraphNode* node);   // -1 null, -2 full, else 0
    int AddOutput(CGraphNode* node);  // -1 null, -2 full, else 0
    // Remove one entry for node; true when one was there.
    bool RemoveInput(CGraphNode* node);
    bool RemoveOutput(CGraphNode* node);
    // Remove every entry for node.
    void RemoveAllLinksTo(CGraphNode* node);

    int SendToOutputs(const CMessage& msg);
    int SendToInputs(const CMessage& msg);
    void GetOutputIds(std::vector<int>& ids);
    void GetInputIds(std::vector<int>& ids);
    std::vector<CGraphNode*> GetOutputs();
    std::vector<CGraphNode*> GetInputs();
    int OutputCount();
    int InputCount();

    int id = 0;

protected:
    // Says which node refused which command, so that no refusal goes unseen.
    void OnRefusedText(const char* text) override;

    std::vector<CGraphNode*> m_outputs;
    std::vector<CGraphNode*> m_inputs;
    OrvMutex m_inputsMutex;
    OrvMutex m_outputsMutex;
};
