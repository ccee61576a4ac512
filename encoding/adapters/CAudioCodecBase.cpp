/*
 * Keeps the virtual destructor out of line, in a single object file.
 */
#include "encoding/adapters/CAudioCodecBase.h"

CAudioCodecBase::~CAudioCodecBase() = default;
