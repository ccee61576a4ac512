/*
 * Runs a modal open dialog in its own event loop and returns the picked path made absolute;
 * Cancel, or accepting with nothing selected, gives an empty string.
 */
#include "app/gui/dialogs/ChooseExistingFile.h"

#include <QFileDialog>
#include <QFileInfo>

QString ChooseExistingFile(QWidget* parent, const QString& filter, const QString& objectName, const QString& folder) {
    QFileDialog chooser(parent, QString(), folder, filter);
    chooser.setObjectName(objectName);
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setFileMode(QFileDialog::ExistingFile);
    chooser.setAcceptMode(QFileDialog::AcceptOpen);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return {};
    return QFileInfo(chooser.selectedFiles().first()).absoluteFilePath();
}
