#pragma once
#include <cstdint>

// Payload of MSG_SETUP_UPLOAD, allocated with new by the sender; each text is NUL-terminated
// within its 160 characters.
struct UploadSetup {
    char name[160] = {};
    char host[160] = {};
    int32_t port = 0;
};
