#pragma once

// Declarations only: the engine does not link the libraries above it. The executable and the
// test programs that need every node type call them all.
void RegisterSourceNodes();
void RegisterEncodingNodes();
void RegisterKelstreamNodes();
void RegisterUploadNodes();
void RegisterLiveEncoderNodes();

inline void RegisterAllNodes() {
    RegisterSourceNodes();
    RegisterEncodingNodes();
    RegisterKelstreamNodes();
    RegisterUploadNodes();
    RegisterLiveEncoderNodes();
}
