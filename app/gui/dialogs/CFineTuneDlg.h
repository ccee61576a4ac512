#pragma once
#include "app/gui/dialogs/logic/CFineTuneLogic.h"

#include <QDialog>

class QLabel;
class QSlider;

// "Fine Tune": the modeless companion of the tuner dialog, over the logic the tuner dialog owns.
class CFineTuneDlg : public QDialog {
public:
    CFineTuneDlg(CFineTuneLogic& logic, QWidget* parent);

    // Shows what the logic holds now.
    void Refresh();
    CFineTuneLogic& Logic() { return m_logic; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    CFineTuneLogic& m_logic;
    QSlider* m_slider = nullptr;  // 1087
    QLabel* m_text = nullptr;     // 1089
};
