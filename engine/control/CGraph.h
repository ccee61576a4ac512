#pragma once
#include "engine/core/CGraphNode.h"
#include "engine/base/CMutexLock.h"

#include <cstdint>
#include <string>
#include <vector>

// The process-wide lock around opening, probing and closing ffmpeg codec objects. Created with
// the first graph; lives as long as the process.
OrvMutex& GetCodecLock();

// The processing graph: its nodes, their links, the node factory and the graph command
// interpreter. Once "begingraph" has run it is node 0 of its own graph. Listings, monitoring
// and tuner reports go to the controller that created it.
class CGraph : public CGraphNode {
public:
    static constexpr int kStatisticsIds = 256;

    // controller receives listings, "printf added" lines and forwarded messages; source files
    // of "addselectedsource" are looked up in inputsFolder (which ends in "/").
    CGraph(CMessageReceiverBase* controller, const std::string& inputsFolder);
    ~CGraph() override;

    int OnMessage(CMessage msg) override;

protected:
    // Graph commands print their own refusals.
    void OnRefusedText(const char*) override {}

public:
    const char* GetName() override { return "Graph Controller Head"; }

    int ExecuteCommand(const char* line);
    void Clear();
    int Link(int from, int to);
    int Unlink(int from, int to);
    int DeleteNode(int id);
    int ShowGraph();
    int AddSelectedSource(const char* name);

    // Splits a command line: the first word (a longer one than 31 characters matches nothing and
    // comes back empty) and the arguments, which start one character after the word's length
    // from the start of the line and are empty when the line ends with the word.
    static void SplitCommand(const char* line, std::string& word, const char*& args);

    // For callers and tests on other threads.
    int SlotCount();
    CGraphNode* GetNode(int id);
    bool UpdatesSuppressed();

private:
    bool ValidId(int id);  // with m_nodesMutex held
    bool Reaches(CGraphNode* start, CGraphNode* target);
    void AppendNode(CGraphNode* node);
    void Report(const CMessage& msg);
    void ReportText(const std::string& text);
    void PassStatistics(const CMessage& msg);

    std::vector<CGraphNode*> m_nodes;  // index = id; null for a deleted node
    OrvMutex m_nodesMutex;
    CMessageReceiverBase* m_controller;
    std::string m_inputsFolder;
    int m_nextId = 0;
    uint64_t m_lastStatistics[kStatisticsIds] = {};
    bool m_updatesSuppressed = false;
};
