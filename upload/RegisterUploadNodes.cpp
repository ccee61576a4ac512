#include "upload/RegisterUploadNodes.h"

#include "engine/CNodeFactory.h"

// qcomm, quessalupload
void RegisterUploadNodes() {}
