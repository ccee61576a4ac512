#pragma once
#include "engine/core/CMessageReceiverBase.h"

#include <cstdint>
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

    // How often a node that keeps dropping input says so again, with the count.
    static constexpr int64_t kDropNoticeMicros = 60LL * 1000000;

protected:
    // Says which node refused which command, so that no refusal goes unseen.
    void OnRefusedText(const char* text) override;

    // For a text whose first word the node does not know: one line naming the node and the word
    // (control characters escaped). Returns 0, so the text is otherwise ignored as before.
    int ReportUnknownWord(const char* text);

    // Input dropped because the node cannot take its form. One per kind of input; used only on
    // the node's worker thread.
    struct DropNotice {
        std::string expected;  // the form wanted (or the reason) when the last line was printed
        bool shown = false;
        int64_t shownAt = 0;  // monotonic µs of the last line
        long count = 0;       // drops since the last line
    };
    // Counts a drop of got (e.g. "video format 0x1001 176x144") where expected was wanted. The
    // first drop, and the first after the wanted form changed, prints at once; later ones print
    // at most once a kDropNoticeMicros of the process clock, with the count since the last line.
    void ReportDropped(DropNotice& notice, const std::string& got, const std::string& expected);
    // The same for a drop better told by its reason: "<got> dropped: <reason>".
    void ReportDroppedBecause(DropNotice& notice, const std::string& got, const std::string& reason);
    // Input is taken again: the next drop is said at once.
    static void DropsEnded(DropNotice& notice) { notice.shown = false; }
    // printf into a string, for the texts of ReportDropped.
    static std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));

private:
    // key: what the line depends on; tail: the line after the input's description.
    void NoteDrop(DropNotice& notice, const std::string& got, const std::string& key, const std::string& tail);

protected:
    std::vector<CGraphNode*> m_outputs;
    std::vector<CGraphNode*> m_inputs;
    OrvMutex m_inputsMutex;
    OrvMutex m_outputsMutex;
};
