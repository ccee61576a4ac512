#pragma once
// What the window tests share: a temporary home with its own start script, the window opened on
// it, waits that keep the GUI serving events, pixels of grabbed frames and screenshots.
#include "app/gui/window/COrvanteDlg.h"
#include "app/gui/window/CVideoWindow.h"
#include "app/gui/dialogs/GuiControls.h"
#include "engine/control/COrvanteMain.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MediaFormat.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestReceivers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wintest {

inline const std::string kSixKeys = "file=\nvideocapturedevice=\nvideoinputpin=\naudiocapturedevice=\naudioinputpin=\n";

// A home folder with scripts/autostart.orv and inputs/sources.cfg selecting the given source kind.
class WindowHome {
public:
    explicit WindowHome(const std::string& autostart, const std::string& source = "test") {
        m_dir.Write("scripts/autostart.orv", autostart);
        m_dir.Write("inputs/sources.cfg", "selecteddevice=" + source + "\n" + kSixKeys);
    }
    const std::string& Path() const { return m_dir.Path(); }
    std::string Folder() const { return m_dir.Folder(); }
    void Write(const std::string& relative, const std::string& text) const { m_dir.Write(relative, text); }

private:
    TempDir m_dir;
};

// Waits for cond while the GUI thread serves its events; a loaded machine may take seconds.
inline bool PumpUntil(const std::function<bool()>& cond, int timeoutMs = kEventWaitMs) {
    return WaitFor(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return cond();
        },
        timeoutMs);
}

// Serves events for a while (for checks that something does not happen).
inline void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
}

inline QStringList Items(const QListWidget* list) {
    QStringList items;
    for (int i = 0; i < list->count(); ++i) items.push_back(list->item(i)->text());
    return items;
}

inline QImage Grab(QWidget* widget) { return widget->grab().toImage().convertToFormat(QImage::Format_RGB32); }

inline std::string ShotFolder() {
    std::string folder = std::string(ORV_BINARY_DIR) + "/window-shots";
    std::filesystem::create_directories(folder);
    return folder;
}

// Saves the widget as build/window-shots/<name>.png.
inline void SaveShot(QWidget* widget, const std::string& name) {
    QImage shot = Grab(widget);
    EXPECT_TRUE(shot.save(QString::fromStdString(ShotFolder() + "/" + name + ".png")));
}

// Answers the next modal dialog (the confirmation, a file chooser) once it is shown.
inline void AnswerNextModal(std::function<void(QWidget*)> answer) {
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            answer(modal);
        }
    });
    timer->start();
}

inline void ClickButton(QWidget* dialog, int id) {
    auto* button = FindControl<QAbstractButton>(dialog, id);
    ASSERT_NE(button, nullptr) << id;
    button->click();
}

inline char* CopyText(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

inline CMessage Printed(const std::string& text) { return CMessage(MSG_PRINTF, CopyText(text), true, ROUTE_LOCAL); }

inline CMessage AudioMonitor(double timestamp, const std::vector<int16_t>& samples = {}) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        uint16_t u = static_cast<uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<uint8_t>(u & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    auto* packet = new CMediaPacket(bytes.data(), timestamp, MEDIA_FORMAT_PCM_STEREO_48000, 0.1, 1, 0, 0,
                                    static_cast<int>(bytes.size()));
    return CMessage(MSG_MONITOR, packet, true, ROUTE_LOCAL);
}

inline CMessage FrameTime(double timestamp) {
    return CMessage(MSG_FRAME_TIME, new CMediaPacket(nullptr, timestamp, MEDIA_FORMAT_YUV420P, 0.04, 1, 0, 0, 0), true,
                    ROUTE_LOCAL);
}

inline CMessage VideoMonitor(const std::vector<uint8_t>& yuv, int width, int height, double timestamp = 0.0) {
    auto* packet = new CMediaPacket(yuv.data(), timestamp, MEDIA_FORMAT_YUV420P, 0.04, 1, width, height,
                                    static_cast<int>(yuv.size()));
    return CMessage(MSG_MONITOR, packet, true, ROUTE_LOCAL);
}

// The main window opened on a home, as the application opens it.
class OpenWindow {
public:
    explicit OpenWindow(const WindowHome& home) : dialog(std::make_unique<COrvanteDlg>(home.Path())) {
        dialog->OnInitDialog();
        dialog->show();
    }
    ~OpenWindow() {
        if (dialog && !dialog->IsClosing()) CloseConfirmed();
    }
    template <class T = QWidget>
    T* Control(int id) const {
        return FindControl<T>(dialog.get(), id);
    }
    QListWidget* Info() const { return Control<QListWidget>(1009); }
    QListWidget* Listing() const { return Control<QListWidget>(1034); }
    // Posts to the window's receiver part, waiting while its queue is nearly full.
    void Post(const CMessage& msg) {
        ASSERT_TRUE(WaitFor([&] { return dialog->QueuedCount() < 100; }));
        ASSERT_EQ(dialog->PostMessage(msg), 0);
    }
    // Waits until the worker has handled everything posted so far and the GUI has shown it.
    void Settle() {
        ASSERT_TRUE(PumpUntil([&] { return dialog->QueuedCount() == 0; }));
        const QString marker = QStringLiteral("  settled %1").arg(++m_settles);
        dialog->PostMessage(Printed(marker.mid(2).toStdString()));
        ASSERT_TRUE(PumpUntil([&] {
            QStringList items = Items(Info());
            return !items.isEmpty() && items.last().endsWith(marker);
        }));
    }
    bool InfoHas(const QString& tail) const {
        for (const QString& line : Items(Info()))
            if (line.endsWith(tail)) return true;
        return false;
    }
    // The close box with OK in the confirmation: the whole closing sequence.
    void CloseConfirmed() {
        AnswerNextModal([](QWidget* confirm) { ClickButton(confirm, 1); });
        dialog->close();
    }

    std::unique_ptr<COrvanteDlg> dialog;

private:
    int m_settles = 0;
};

// Types a command into the window's command box and sends it.
inline void Type(OpenWindow& window, const QString& command) {
    window.Control<QLineEdit>(1093)->setText(command);
    ClickButton(window.dialog.get(), 1005);
}

// The text of a label or button of a dialog or form.
inline QString ControlText(QWidget* dialog, int id) {
    if (auto* label = FindControl<QLabel>(dialog, id)) return label->text();
    if (auto* button = FindControl<QAbstractButton>(dialog, id)) return button->text();
    return QStringLiteral("<none>");
}

}  // namespace wintest
