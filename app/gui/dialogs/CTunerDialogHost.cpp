#include "app/gui/dialogs/CTunerDialogHost.h"

#include "app/gui/dialogs/CTunerDlg.h"
#include "sources/capture/CTunerDialogRequest.h"

#include <QMetaObject>
#include <QThread>
#include <QWidget>
#include <QWindow>

CTunerDialogHost::CTunerDialogHost(QWidget* window) : m_window(window) {}

CTunerDialogHost::~CTunerDialogHost() { BeginClosing(); }

void CTunerDialogHost::RunTunerDialog(CTunerDialogRequest& request) {
    if (QThread::currentThread() == m_window->thread()) return;
    auto session = std::make_shared<Session>();
    session->node = &request.Node();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closing) return;
        if (m_current) {
            // Asked again while it is open: the open one comes to the front.
            QMetaObject::invokeMethod(
                m_window, [this, open = m_current] { BringToFront(open); }, Qt::QueuedConnection);
            return;
        }
        m_current = session;
    }
    QMetaObject::invokeMethod(
        m_window, [this, session] { Show(session); }, Qt::QueuedConnection);
    // Runs on the thread that closes the node; the GUI closes the dialog.
    request.SetCloser([this, session] {
        {
            // Closing closes the dialog itself; the window may be going.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closing) return;
        }
        QMetaObject::invokeMethod(
            m_window, [this, session] { Close(session); }, Qt::QueuedConnection);
    });
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_finished.wait(lock, [&] { return session->done || m_released; });
        if (m_current == session) m_current.reset();
    }
    request.SetCloser({});
}

void CTunerDialogHost::Show(const std::shared_ptr<Session>& session) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closing || session->cancelled || session->done) {
            session->done = true;
            m_finished.notify_all();
            return;
        }
        ++m_shown;
    }
    // A top-level window of its own, as the dialog of the node's thread: its boxes are modal to it
    // alone, whereas a box of a window owned by the main window would block the main window too.
    auto* dialog = new CTunerDlg(*session->node);
    dialog->setWindowModality(Qt::NonModal);
    dialog->setWindowIcon(m_window->windowIcon());
    session->dialog = dialog;
    QObject::connect(dialog, &QDialog::finished, dialog, [this, session, dialog](int) {
        dialog->deleteLater();
        Finish(session);
    });
    // Transient for the main window when it is mapped, so that the manager keeps it above the
    // main window (Qt would name its hidden group leader). To Qt it stays a window of its own
    // again at once: Qt's modality follows transient parents, and a box of the dialog would
    // then block the main window too.
    dialog->winId();
    QWindow* handle = dialog->windowHandle();
    if (handle != nullptr) handle->setTransientParent(m_window->windowHandle());
    dialog->show();
    if (handle != nullptr) handle->setTransientParent(nullptr);
    dialog->raise();
    dialog->activateWindow();
}

void CTunerDialogHost::BringToFront(const std::shared_ptr<Session>& session) {
    CTunerDlg* dialog = session->dialog.data();
    if (dialog == nullptr || !dialog->isVisible()) return;
    dialog->setWindowState(dialog->windowState() & ~Qt::WindowMinimized);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void CTunerDialogHost::Close(const std::shared_ptr<Session>& session) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        session->cancelled = true;
    }
    if (CTunerDlg* dialog = session->dialog.data()) {
        if (dialog->isVisible()) {
            dialog->CloseAsCancel();  // finished() follows
            return;
        }
    }
    Finish(session);
}

void CTunerDialogHost::Finish(const std::shared_ptr<Session>& session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    session->done = true;
    m_finished.notify_all();
}

void CTunerDialogHost::BeginClosing() {
    std::shared_ptr<Session> current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        current = m_current;
    }
    // Gone before the waiting thread is released: once it returns, its node may be deleted.
    if (current)
        if (CTunerDlg* dialog = current->dialog.data()) {
            dialog->CloseAsCancel();
            delete dialog;
        }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_finished.notify_all();
}

CTunerDlg* CTunerDialogHost::OpenDialog() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current ? m_current->dialog.data() : nullptr;
}

int CTunerDialogHost::ShownCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shown;
}
