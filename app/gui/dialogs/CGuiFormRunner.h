#pragma once
#include <QDialog>
#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Shows the forms that worker threads ask for (the controller's "generate" and "inout", the
// device selection) on the GUI thread, owned by the context window when it is a widget (transient
// for it, raised and active) but not modal toward it, while the asking thread waits for
// the answer. Once closing has begun every request answers Rejected at once and open forms are
// closed, so that a worker being stopped never waits for the GUI.
class CGuiFormRunner {
public:
    // Makes the form on the GUI thread; the runner shows it and deletes it when it is closed.
    using FormFactory = std::function<QDialog*()>;

    // context: an object living on the GUI thread; requests are queued to it.
    explicit CGuiFormRunner(QObject* context);
    ~CGuiFormRunner();
    CGuiFormRunner(const CGuiFormRunner&) = delete;
    CGuiFormRunner& operator=(const CGuiFormRunner&) = delete;

    // Any thread but the GUI thread: shows the form and returns its result code once it closes
    // (QDialog::Rejected when closing).
    int Run(FormFactory make);

    // GUI thread: every pending and later request answers Rejected; open forms are closed.
    void BeginClosing();
    bool IsClosing() const;
    // Forms shown now (GUI thread).
    std::vector<QDialog*> OpenForms() const;

private:
    struct Request {
        bool done = false;
        int result = QDialog::Rejected;
    };

    void Finish(const std::shared_ptr<Request>& request, int result);
    void Show(const std::shared_ptr<Request>& request, const FormFactory& make);

    QObject* m_context;
    mutable std::mutex m_mutex;
    std::condition_variable m_answered;
    bool m_closing = false;
    std::vector<std::shared_ptr<Request>> m_pending;
    std::vector<QPointer<QDialog>> m_open;  // GUI thread only
};
