#pragma once
// In: MSG_TEXT graph commands, MSG_START, MSG_STOP, MSG_SDP, the tuner messages, MSG_SHOWGRAPH, and what nodes send up.
// Out: MSG_START, MSG_STOP, MSG_SDP, tuner messages to its nodes; listings, texts, what came up, to the controller.
#include "engine/core/CGraphNode.h"
#include "engine/base/CMutexLock.h"

#include <cstdint>
#include <string>
#include <utility>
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
    // The orderly shutdown of the program: ends the graph's own worker, stops the sources and
    // then lets every node hand on what it holds, in the order of the flow (MSG_FLUSH). Each node
    // is waited for at most kFlushNodeMicros, the whole at most kShutdownMicros of real time.
    // The nodes stay; deleting the graph releases them.
    void ShutDownInOrder();
    static constexpr int64_t kFlushNodeMicros = 8000000;
    static constexpr int64_t kShutdownMicros = 20000000;

    // Splits a command line by the rule of TextCommand: the first word (one of 32 characters or
    // more comes back empty) and the arguments, one character after the word.
    static void SplitCommand(const char* line, std::string& word, const char*& args);

    // For callers and tests on other threads.
    int SlotCount();
    CGraphNode* GetNode(int id);
    bool UpdatesSuppressed();

    // Where a posted command line came from ("demo.orv:12: "), so that its refusal says so;
    // keyed by the text the message carries. An entry whose message never arrives is forgotten
    // by the poster (or goes with the graph).
    void NoteOrigin(const void* text, const std::string& origin);
    void ForgetOrigin(const void* text);

private:
    bool ValidId(int id);  // with m_nodesMutex held
    bool Reaches(CGraphNode* start, CGraphNode* target);
    void AppendNode(CGraphNode* node);
    void Report(const CMessage& msg);
    void ReportText(const std::string& text);
    // "printf " + where the line came from + the line + ": refused: " + why.
    void Refuse(const char* line, const std::string& why);
    // Whole decimal numbers only (a sign allowed), within int; false otherwise.
    static bool ParseId(const std::string& word, int& id);
    // Why an id is no node, with m_nodesMutex held ("" when it is one).
    std::string NoNodeReason(int id);
    std::string LinkRefusal(int from, int to);
    // True when src already has dst among its outputs.
    static bool Linked(CGraphNode* src, CGraphNode* dst);
    std::string TakeOrigin(const void* text);
    bool Begun();  // with m_nodesMutex held
    void PassStatistics(const CMessage& msg);

    std::vector<CGraphNode*> m_nodes;  // index = id; null for a deleted node
    OrvMutex m_nodesMutex;
    CMessageReceiverBase* m_controller;
    std::string m_inputsFolder;
    int m_nextId = 0;
    uint64_t m_lastStatistics[kStatisticsIds] = {};
    bool m_updatesSuppressed = false;
    std::vector<std::pair<const void*, std::string>> m_origins;
    OrvMutex m_originsMutex;
    std::string m_origin;  // of the line being run, on the worker
};
