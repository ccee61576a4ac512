#pragma once

// Adds qcomm to the node factory.
void RegisterUploadNodes();
