#pragma once
#include <cstdint>
#include <optional>
#include <string>

enum : uint32_t {
    CONFIG_TYPE_INTEGER = 1,
    CONFIG_TYPE_BOOL = 2,
    CONFIG_TYPE_STRING = 3,
    CONFIG_TYPE_FLOAT = 4,
};

// One value of any configuration type; only the member of the row's type is used.
struct ConfigValue {
    int32_t integerValue = 0;
    bool boolValue = false;
    float floatValue = 0.0f;
    std::optional<std::string> stringValue;  // nullopt is the null text, distinct from ""
};

// One row of a table and of a configuration set. Code names a variable by its index cell: a
// process-wide cell that receives the row's position when a set of that kind is prepared.
struct ConfigVariable {
    uint32_t* indexCell = nullptr;
    std::string name;  // matched without regard to case when a file is read
    uint32_t type = CONFIG_TYPE_STRING;
    ConfigValue defaultValue;
    const char* help = nullptr;
    ConfigValue value;
};
