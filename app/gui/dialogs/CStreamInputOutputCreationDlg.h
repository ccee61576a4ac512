#pragma once
#include "engine/core/CMessageReceiverBase.h"

#include <QDialog>
#include <QString>

class QTabBar;

// The "inout" form: an input choice and an output profile with its feeds on six pages. It only
// presents them; nothing is stored, written or run. Its receiver part releases every message.
class CStreamInputOutputCreationDlg : public QDialog, public CMessageReceiverBase {
public:
    explicit CStreamInputOutputCreationDlg(QWidget* parent = nullptr);
    ~CStreamInputOutputCreationDlg() override;

    int OnMessage(CMessage msg) override;

    // The page shown below the tab control 1124 (0 to 5).
    void OnSelchangeTab(int page);
    void OnAddFeed();
    void OnRemoveFeed();
    void EnableCustomSettings(bool enable);

    // The text of the edit 1128 as last exchanged.
    const QString& FeedText() const { return m_feedText; }

private:
    void SetShown(std::initializer_list<int> ids, bool shown);
    void SetText(int id, const char* text);
    void AskSaveName(const char* suffix);

    QTabBar* m_tabs = nullptr;
    QString m_feedText;
};
