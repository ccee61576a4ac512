#pragma once
#include <QImage>
#include <QWidget>

#include <atomic>

// The separate "Video Window": full-size preview frames at 1:1. Closing it only hides it; its
// visibility is readable from any thread, since the preview decides on it whether to convert
// (a minimised window counts as hidden).
class CVideoWindow : public QWidget {
public:
    // owner: the main window, which it stays above; null for a window of its own.
    explicit CVideoWindow(QWidget* owner = nullptr);

    // Shown, restored when minimised, raised and active.
    void Present();
    void SetImage(const QImage& image);
    // Makes the client area width x height without moving the window.
    void ResizeClient(int width, int height);

    bool IsShown() const { return m_shown.load(); }
    int ResizeCount() const { return m_resizes; }
    int FrameCount() const { return m_frames; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QImage m_image;
    std::atomic<bool> m_shown{false};
    int m_resizes = 0;
    int m_frames = 0;
};
