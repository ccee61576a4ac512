#pragma once
#include "sources/capture/ITunerDialogHost.h"

#include <QPointer>

#include <condition_variable>
#include <memory>
#include <mutex>

class CTunerDlg;
class DSTunerAnalogDevice;
class QWidget;

// The window's side of the tuner dialog: a tuner node's dialog thread asks for the dialog and
// waits here until it closes, while the GUI thread shows it as a top-level window of its own
// (not owned by the main window, so that its boxes block only it; the window manager still keeps
// it above the main window).
// One dialog at a time. The node may close it (as Cancel) from any thread; once closing has
// begun every request returns at once and the open dialog is closed, so that no thread that
// deletes a node ever waits for the GUI.
class CTunerDialogHost : public ITunerDialogHost {
public:
    // window: the main window, on the GUI thread; requests are queued to it.
    explicit CTunerDialogHost(QWidget* window);
    ~CTunerDialogHost() override;
    CTunerDialogHost(const CTunerDialogHost&) = delete;
    CTunerDialogHost& operator=(const CTunerDialogHost&) = delete;

    // A node's dialog thread; never the GUI thread (that would wait for itself).
    void RunTunerDialog(CTunerDialogRequest& request) override;

    // GUI thread: the open dialog closes as Cancel and every waiting thread is released.
    void BeginClosing();
    // GUI thread: the dialog shown now, or null; how many were shown so far.
    CTunerDlg* OpenDialog() const;
    int ShownCount() const;

private:
    struct Session {
        DSTunerAnalogDevice* node = nullptr;
        bool done = false;           // the dialog has closed (or will never show)
        bool cancelled = false;      // closed before the GUI got to show it
        QPointer<CTunerDlg> dialog;  // GUI thread only
    };

    void Show(const std::shared_ptr<Session>& session);
    void Close(const std::shared_ptr<Session>& session);
    void BringToFront(const std::shared_ptr<Session>& session);
    void Finish(const std::shared_ptr<Session>& session);

    QWidget* m_window;
    mutable std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_closing = false;   // no new dialog
    bool m_released = false;  // every waiting thread may return
    std::shared_ptr<Session> m_current;
    int m_shown = 0;
};
