#pragma once
#include <functional>
#include <mutex>

class DSTunerAnalogDevice;

// One open tuner dialog, between the node whose dialog thread asked for it and the host that
// shows it. The node may ask for it to be closed (as Cancel) from another thread; the host
// says how with SetCloser, and its RunTunerDialog returns once the dialog is gone.
class CTunerDialogRequest {
public:
    explicit CTunerDialogRequest(DSTunerAnalogDevice& node) : m_node(node) {}

    DSTunerAnalogDevice& Node() { return m_node; }

    // Host side: called at most once, on the node's thread, when the dialog is to close.
    // Set after a close was already asked for, it is called at once.
    void SetCloser(std::function<void()> closer);
    bool CloseRequested();

    // Node side.
    void RequestClose();

private:
    DSTunerAnalogDevice& m_node;
    std::mutex m_mutex;
    std::function<void()> m_closer;
    bool m_closeRequested = false;
};
