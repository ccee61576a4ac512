#pragma once
#include <string>

// What runs inside the live encoder for one start.
class CMediaFlow {
public:
    virtual ~CMediaFlow() = default;
    // False with the reason when the flow cannot run as configured.
    virtual bool Start(std::string* why = nullptr) = 0;
    virtual void Stop() = 0;
    // Kind 0: "done"; kind 2: progress. False for any other kind.
    virtual bool GetStatus(int kind, std::string& value) {
        (void)kind;
        (void)value;
        return false;
    }
};
