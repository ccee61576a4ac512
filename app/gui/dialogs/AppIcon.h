#pragma once
#include <QIcon>
#include <QPixmap>

// The application icon (app/orvante-icon.xpm), big and small.
QPixmap AppIconPixmap();
QIcon AppIcon();
