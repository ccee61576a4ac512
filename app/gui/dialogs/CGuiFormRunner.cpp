/*
 * Carries a form request from a worker thread to the GUI thread and the answer back. Run() records
 * the request, queues Show() to the context's thread and sleeps until Finish() or BeginClosing()
 * marks the request done. The mutex guards the requests and the closing flag, while the list of
 * open forms belongs to the GUI thread and has no lock.
 */
#include "app/gui/dialogs/CGuiFormRunner.h"

#include <QMetaObject>
#include <QThread>
#include <QWidget>

#include <algorithm>

CGuiFormRunner::CGuiFormRunner(QObject* context) : m_context(context) {}

CGuiFormRunner::~CGuiFormRunner() { BeginClosing(); }

int CGuiFormRunner::Run(FormFactory make) {
    // Waiting on the GUI thread for a form that the GUI thread shows would never end.
    if (QThread::currentThread() == m_context->thread()) return QDialog::Rejected;
    // Shared, because Run() may return on closing while the queued call still holds the request.
    auto request = std::make_shared<Request>();
    {
        // Checking the flag and adding the request under one lock leaves no gap: either
        // BeginClosing() finds the request in the list, or the flag is seen here.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closing) return QDialog::Rejected;
        m_pending.push_back(request);
    }
    QMetaObject::invokeMethod(
        m_context, [this, request, make = std::move(make)] { Show(request, make); }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate also covers an answer that came before the wait began, and spurious wake-ups.
    m_answered.wait(lock, [&] { return request->done || m_closing; });
    return request->done ? request->result : QDialog::Rejected;
}

void CGuiFormRunner::Show(const std::shared_ptr<Request>& request, const FormFactory& make) {
    if (IsClosing()) {
        Finish(request, QDialog::Rejected);
        return;
    }
    QDialog* form = make ? make() : nullptr;
    if (form == nullptr) {
        Finish(request, QDialog::Rejected);
        return;
    }
    // Owned by the window: transient for it, so the window manager stacks it above the window,
    // and gone with it.
    if (auto* owner = qobject_cast<QWidget*>(m_context); owner != nullptr && form->parentWidget() == nullptr)
        form->setParent(owner, form->windowFlags() | Qt::Dialog);
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setWindowModality(Qt::NonModal);
    // finished() comes for accept and reject alike, so either way of ending the form wakes the
    // worker.
    QObject::connect(form, &QDialog::finished, form, [this, request](int result) { Finish(request, result); });
    m_open.erase(std::remove_if(m_open.begin(), m_open.end(), [](const QPointer<QDialog>& p) { return p.isNull(); }),
                 m_open.end());
    m_open.emplace_back(form);
    form->show();
    form->raise();
    form->activateWindow();
}

void CGuiFormRunner::Finish(const std::shared_ptr<Request>& request, int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first answer stands. A form rejected by BeginClosing() ends up here with its request
    // already done.
    if (request->done) return;
    request->done = true;
    request->result = result;
    m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), request), m_pending.end());
    m_answered.notify_all();
}

void CGuiFormRunner::BeginClosing() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        for (const std::shared_ptr<Request>& r : m_pending) r->done = true;  // result stays Rejected
        m_pending.clear();
        m_answered.notify_all();
    }
    // Done outside the lock: reject() emits finished(), which runs Finish(), and that locks the
    // same non-recursive mutex. The swap also keeps m_open from changing under the loop.
    std::vector<QPointer<QDialog>> open;
    open.swap(m_open);
    for (const QPointer<QDialog>& form : open)
        if (form) form->reject();
}

bool CGuiFormRunner::IsClosing() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closing;
}

std::vector<QDialog*> CGuiFormRunner::OpenForms() const {
    std::vector<QDialog*> forms;
    for (const QPointer<QDialog>& form : m_open)
        if (form && form->isVisible()) forms.push_back(form.data());
    return forms;
}
