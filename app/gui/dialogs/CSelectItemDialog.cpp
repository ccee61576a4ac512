/*
 * Offers the caller's texts in a list and closes as soon as one is selected or activated. The list
 * is filled from the items on first show, so they have to be set before that. Both ways of picking
 * end in accept(), which turns the selection into an index, and Pick() wraps the whole run in one
 * blocking call.
 */
#include "app/gui/dialogs/CSelectItemDialog.h"

#include "app/gui/dialogs/GuiControls.h"

#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

CSelectItemDialog::CSelectItemDialog(QWidget* parent) : QDialog(parent) {
    SetControlId(this, 132);
    auto* layout = new QVBoxLayout(this);
    auto* list = SetControlId(new QListWidget(this), 1034);
    layout->addWidget(list);
    auto* cancel = SetControlId(new QPushButton(QStringLiteral("Cancel"), this), 1061);
    layout->addWidget(cancel, 0, Qt::AlignRight);
    // The selection, not the current item: focus alone moves the current item, not a pick.
    connect(list, &QListWidget::itemSelectionChanged, this, [this] { accept(); });
    connect(list, &QListWidget::itemActivated, this, [this, list](QListWidgetItem* item) {
        // accept() reads the selection, so the activated item has to be selected first.
        list->setCurrentItem(item);
        accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CSelectItemDialog::showEvent(QShowEvent* event) {
    // Hiding and showing the dialog again must not append the items a second time.
    if (!m_filled) {
        m_filled = true;
        auto* list = FindControl<QListWidget>(this, 1034);
        // Keeps a selection signal during the fill from being taken for a pick and closing the
        // dialog.
        QSignalBlocker block(list);
        for (const std::string& item : items) list->addItem(QString::fromStdString(item));
    }
    QDialog::showEvent(event);
}

void CSelectItemDialog::accept() {
    auto* list = FindControl<QListWidget>(this, 1034);
    const QList<QListWidgetItem*> selected = list->selectedItems();
    result = selected.isEmpty() ? -1 : list->row(selected.first());
    QDialog::accept();
}

int CSelectItemDialog::Pick(QWidget* parent, const std::vector<std::string>& items) {
    CSelectItemDialog dialog(parent);
    dialog.items = items;
    if (dialog.exec() != QDialog::Accepted) return -1;
    // With three items only 0 to 2 pass; accepting without a selection gives -1 and ends here.
    if (dialog.result < 0 || dialog.result >= static_cast<int>(items.size())) return -1;
    return dialog.result;
}
