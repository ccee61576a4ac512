#pragma once

// Thrown (by value) by a configuration set on a program error:
//   0 index out of range or not matching its cell, 1 type mismatch, 2 a string copy failed.
class CConfigException {
public:
    explicit CConfigException(int code) : m_code(code) {}
    int GetCode() const { return m_code; }

private:
    int m_code;
};
