#pragma once
#include <string>

// Creates a directory and every missing parent. "\" counts as "/". An empty path or one
// without "/" gives false; a directory that exists already counts as success.
bool MakeDirectories(const std::string& path);

// The folder of the running executable, with a trailing "/"; "./" when it cannot be read.
std::string ExecutableFolder();
