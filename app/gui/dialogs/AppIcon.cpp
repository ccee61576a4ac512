/*
 * Builds the pixmap and icon from the compiled-in XPM image.
 */
#include "app/gui/dialogs/AppIcon.h"

#include "app/orvante-icon.xpm"

QPixmap AppIconPixmap() { return QPixmap(orvante_icon_xpm); }

QIcon AppIcon() { return QIcon(AppIconPixmap()); }
