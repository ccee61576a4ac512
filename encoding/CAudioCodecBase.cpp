/*
 * Defines the CAudioCodecBase destructor out of line, with the default body.
 */
#include "encoding/CAudioCodecBase.h"

CAudioCodecBase::~CAudioCodecBase() = default;
