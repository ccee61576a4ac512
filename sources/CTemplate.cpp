#include "sources/CTemplate.h"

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
        char word[32] = {};
        if (std::sscanf(static_cast<const char*>(msg.data), "%31s", word) == 1 && std::strcmp(word, "init") == 0)
            initialised = true;
        return 0;
    }
    case MSG_RESET:
        initialised = true;
        return 0;
    default:
        return 0;
    }
}
