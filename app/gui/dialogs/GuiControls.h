#pragma once
#include <QString>
#include <QWidget>

// Every control of a dialog carries the objectName "id" + its resource number, so that code and
// tests find it by that number.
inline QString ControlName(int id) { return QStringLiteral("id%1").arg(id); }

template <class T>
T* SetControlId(T* control, int id) {
    control->setObjectName(ControlName(id));
    return control;
}

template <class T = QWidget>
T* FindControl(const QWidget* dialog, int id) {
    return dialog ? dialog->findChild<T*>(ControlName(id)) : nullptr;
}
