#pragma once
#include <QImage>
#include <QWidget>

#include <functional>

// A static frame that shows the last picture handed to it at its top left corner and reports
// left clicks.
class CImageFrame : public QWidget {
public:
    CImageFrame(int width, int height, QWidget* parent = nullptr);

    void SetImage(const QImage& image);
    void SetClickHandler(std::function<void()> handler) { m_onClick = std::move(handler); }
    // Pictures shown so far (tests wait on it).
    int ShownCount() const { return m_shown; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QImage m_image;
    std::function<void()> m_onClick;
    int m_shown = 0;
};
