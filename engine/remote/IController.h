#pragma once
#include <cstdint>
#include <string>

class CMessageReceiverBase;

// What the console and the status component need of the controller that makes them, handed to
// them at creation so that they need nothing above this folder. After its shutdown broadcast the
// controller waits for them to leave its listeners before it goes.
class IController {
public:
    // Queues a command line (copied), waiting while the queue is full; -1 once timeoutMicros
    // (process clock) passed or the controller stopped. Never called on the controller's worker.
    virtual int PostTextWaiting(const char* text, int64_t timeoutMicros) = 0;
    // Takes the receiver out of the broadcasts; a listener that ends on its own calls it.
    virtual void RemoveListener(CMessageReceiverBase* receiver) = 0;
    // The folder holding scripts/, inputs/, log/ and output/; ends in "/".
    virtual const std::string& GetHomeFolder() const = 0;

protected:
    ~IController() = default;
};
