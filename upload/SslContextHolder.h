#pragma once
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

// An SSL context with a text, owned by whoever created the context.
struct SslContextHolder {
    SSL_CTX* context = nullptr;
    std::string text;
};
