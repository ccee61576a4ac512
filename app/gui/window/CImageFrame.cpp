/*
 * Paints the last image handed over, or a plain frame before there is one, and passes left clicks
 * to a handler.
 */
#include "app/gui/window/CImageFrame.h"

#include <QMouseEvent>
#include <QPainter>

CImageFrame::CImageFrame(int width, int height, QWidget* parent) : QWidget(parent) {
    setFixedSize(width, height);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void CImageFrame::SetImage(const QImage& image) {
    m_image = image;
    ++m_shown;
    update();
}

void CImageFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!m_image.isNull()) {
        painter.drawImage(0, 0, m_image);
        return;
    }
    // Nothing drawn yet: an empty sunken frame.
    painter.fillRect(rect(), palette().color(QPalette::Button));
    painter.setPen(palette().color(QPalette::Mid));
    // An outline one pixel wide reaches one pixel past the rectangle's size, so without the -1 its
    // right and bottom edges would be cut off.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void CImageFrame::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && m_onClick) m_onClick();
    QWidget::mousePressEvent(event);
}
