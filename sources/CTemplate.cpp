/*
 * Handles text and reset messages for a node: "init" or MSG_RESET sets the initialised flag, other
 * words are reported, and null text returns -1.
 */
#include "sources/CTemplate.h"
#include "engine/core/TextCommand.h"

#include <cstdio>
#include <cstring>

CTemplate::~CTemplate() {
    StopWorker();
    initialised = false;
}

int CTemplate::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT: {
        if (msg.data == nullptr) return -1;
        if (TextCommand(static_cast<const char*>(msg.data)).Is("init"))
            initialised = true;
        else
            ReportUnknownWord(static_cast<const char*>(msg.data));
        return 0;
    }
    case MSG_RESET:
        initialised = true;
        return 0;
    default:
        return 0;
    }
}
