/*
 * Grants a notice when none was granted within the last period; refused calls do not extend the
 * wait.
 */
#include "liveencoder/base/CPeriodicNotice.h"

bool CPeriodicNotice::Due(int64_t nowMicros) {
    if (m_shown && nowMicros - m_shownAt < m_period) return false;
    m_shown = true;
    m_shownAt = nowMicros;
    return true;
}
