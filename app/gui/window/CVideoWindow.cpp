#include "app/gui/window/CVideoWindow.h"

#include <QCloseEvent>
#include <QPainter>

CVideoWindow::CVideoWindow(QWidget* owner)
    // Owned by the main window but a normal window to the manager: one marked transient for it
    // would be minimised together with the main window (openbox does so), and "Native Video
    // Preview" could not bring it back. Present() puts it above the main window.
    : QWidget(owner, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                         Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("Video Window"));
    setObjectName(QStringLiteral("videoWindow"));
    move(20, 20);
    resize(352, 288);
    // The button face shows until the first frame arrives.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
}

void CVideoWindow::SetImage(const QImage& image) {
    m_image = image;
    ++m_frames;
    update();
}

void CVideoWindow::Present() {
    // show() and raise() alone leave a minimised window minimised.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void CVideoWindow::ResizeClient(int width, int height) {
    ++m_resizes;
    resize(width, height);
}

void CVideoWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!m_image.isNull()) painter.drawImage(0, 0, m_image);
}

void CVideoWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

void CVideoWindow::showEvent(QShowEvent* event) {
    m_shown = true;
    QWidget::showEvent(event);
}

void CVideoWindow::hideEvent(QHideEvent* event) {
    m_shown = false;
    QWidget::hideEvent(event);
}
