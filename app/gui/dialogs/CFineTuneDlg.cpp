/*
 * Puts a slider, a frequency text and a Reset button over a CFineTuneLogic that holds the real
 * state. User input goes to the logic first, and Refresh() then reads range, position and text
 * back into the controls. The logic is held by reference, so it has to outlive the dialog.
 */
#include "app/gui/dialogs/CFineTuneDlg.h"

#include "app/gui/dialogs/GuiControls.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>

CFineTuneDlg::CFineTuneDlg(CFineTuneLogic& logic, QWidget* parent) : QDialog(parent), m_logic(logic) {
    SetControlId(this, 135);
    setWindowTitle(QStringLiteral("Fine Tune"));
    setModal(false);
    auto* layout = new QGridLayout(this);
    m_slider = SetControlId(new QSlider(Qt::Horizontal, this), 1087);
    m_slider->setTickPosition(QSlider::TicksBelow);
    m_slider->setTickInterval(CFineTuneLogic::kTickMarkInterval);
    m_slider->setSingleStep(CFineTuneLogic::kTickInterval);
    m_slider->setMinimumWidth(280);
    layout->addWidget(m_slider, 0, 0, 1, 3);
    layout->addWidget(new QLabel(QStringLiteral("Frequency:"), this), 1, 0);
    m_text = SetControlId(new QLabel(this), 1089);
    layout->addWidget(m_text, 1, 1);
    auto* reset = SetControlId(new QPushButton(QStringLiteral("Reset"), this), 1090);
    layout->addWidget(reset, 1, 2);
    connect(m_slider, &QSlider::valueChanged, this, [this](int position) {
        m_logic.OnSliderMoved(position);
        Refresh();
    });
    connect(reset, &QPushButton::clicked, this, [this] {
        m_logic.OnReset();
        Refresh();
    });
    Refresh();
}

void CFineTuneDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Told before the refresh, so that whatever the logic changes on being shown is already on
    // screen.
    m_logic.OnShown();
    Refresh();
}

void CFineTuneDlg::Refresh() {
    // Positions set from here are no moves of the user's.
    QSignalBlocker block(m_slider);
    m_slider->setEnabled(m_logic.SliderEnabled());
    // Set before the value, because QSlider clamps a new value to the range it has at that moment.
    m_slider->setRange(m_logic.SliderMin(), m_logic.SliderMax());
    m_slider->setPageStep(m_logic.PageStep());
    m_slider->setValue(m_logic.SliderPosition());
    m_text->setText(QString::fromStdString(m_logic.Text()));
}
