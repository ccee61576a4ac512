#pragma once
#include <QDialog>

#include <string>
#include <vector>

// Shows a list of texts; a single click (or OK) picks one and closes the dialog with OK.
class CSelectItemDialog : public QDialog {
public:
    explicit CSelectItemDialog(QWidget* parent = nullptr);

    // Filled by the caller before the dialog runs.
    std::vector<std::string> items;
    // The picked index (the list's selection, -1 when none).
    int result = 0;

    // Runs the dialog on the items; the index picked, or -1 on Cancel or without a valid one.
    static int Pick(QWidget* parent, const std::vector<std::string>& items);

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool m_filled = false;
};
