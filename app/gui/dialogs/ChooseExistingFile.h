#pragma once
#include <QString>

class QWidget;

// Qt's own (not the desktop's) open dialog for one existing file, so that tests can find it by
// objectName under any platform plugin; the absolute path, or empty on Cancel.
QString ChooseExistingFile(QWidget* parent, const QString& filter, const QString& objectName,
                           const QString& folder = QString());
