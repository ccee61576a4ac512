#pragma once
#include <QDialog>

#include <string>

class QLineEdit;

// "Rename Channel": asks for a channel's new name. After OK the caller reads Name().
class CRenameDlg : public QDialog {
public:
    static constexpr int kMaxNameLength = 49;

    explicit CRenameDlg(const std::string& name, QWidget* parent = nullptr);
    const std::string& Name() const { return m_name; }

private:
    void OnChangeName(const QString& text);

    std::string m_name;
    QLineEdit* m_edit = nullptr;  // 1073
};
